// The two OpenSSL functions the program calls itself, forwarded to the libraries opened on first
// use (libcurl opens the same ones for its connections).

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "deferred_library.hpp"

extern "C" {

int OPENSSL_init_crypto(uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  OMBRIX_DEFERRED(crypto, OPENSSL_init_crypto);
  return real(options, settings);
}

int SSL_CTX_load_verify_locations(SSL_CTX* context, const char* file, const char* path) {
  OMBRIX_DEFERRED(ssl, SSL_CTX_load_verify_locations);
  return real(context, file, path);
}

}  // extern "C"
