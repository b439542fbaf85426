// libsodium's functions the program calls (signatures, hashes, Base64), forwarded to the library
// opened on first use.

#include <sodium.h>

#include "deferred_library.hpp"

extern "C" {

int sodium_init() {
  OMBRIX_DEFERRED(sodium, sodium_init);
  return real();
}

int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* pk) {
  OMBRIX_DEFERRED(sodium, crypto_sign_verify_detached);
  return real(sig, m, mlen, pk);
}

int crypto_core_ed25519_is_valid_point(const unsigned char* p) {
  OMBRIX_DEFERRED(sodium, crypto_core_ed25519_is_valid_point);
  return real(p);
}

int crypto_generichash_init(crypto_generichash_state* state, const unsigned char* key, const size_t keylen,
                            const size_t outlen) {
  OMBRIX_DEFERRED(sodium, crypto_generichash_init);
  return real(state, key, keylen, outlen);
}

int crypto_generichash_update(crypto_generichash_state* state, const unsigned char* in, unsigned long long inlen) {
  OMBRIX_DEFERRED(sodium, crypto_generichash_update);
  return real(state, in, inlen);
}

int crypto_generichash_final(crypto_generichash_state* state, unsigned char* out, const size_t outlen) {
  OMBRIX_DEFERRED(sodium, crypto_generichash_final);
  return real(state, out, outlen);
}

int crypto_hash_sha256(unsigned char* out, const unsigned char* in, unsigned long long inlen) {
  OMBRIX_DEFERRED(sodium, crypto_hash_sha256);
  return real(out, in, inlen);
}

char* sodium_bin2base64(char* const b64, const size_t b64_maxlen, const unsigned char* const bin,
                        const size_t bin_len, const int variant) {
  OMBRIX_DEFERRED(sodium, sodium_bin2base64);
  return real(b64, b64_maxlen, bin, bin_len, variant);
}

int sodium_base642bin(unsigned char* const bin, const size_t bin_maxlen, const char* const b64, const size_t b64_len,
                      const char* const ignore, size_t* const bin_len, const char** const b64_end, const int variant) {
  OMBRIX_DEFERRED(sodium, sodium_base642bin);
  return real(bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant);
}

}  // extern "C"
