#include "minisign_key.hpp"

#include "ed25519_pem.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace ombrix::servicekit {
namespace {

void init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
}

std::string b64(const std::uint8_t* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

MinisignKey::MinisignKey() {
  init();
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(id_.data(), id_.size());
}

MinisignKey::MinisignKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& key_id)
    : id_(key_id) {
  init();
  crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
}

MinisignKey MinisignKey::from_files(const std::string& pem_file, const std::string& key_id_file) {
  std::ifstream in(key_id_file, std::ios::binary);
  std::vector<char> id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (id.size() != 8) throw std::runtime_error("the key id file " + key_id_file + " does not hold 8 bytes");
  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), id.data(), 8);
  auto seed = read_ed25519_seed(pem_file, "update-signing key");
  MinisignKey key(seed, key_id);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

MinisignKey::~MinisignKey() { sodium_memzero(sk_.data(), sk_.size()); }

std::string MinisignKey::public_file() const {
  std::vector<std::uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), id_.begin(), id_.end());
  raw.insert(raw.end(), pk_.begin(), pk_.end());
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (auto it = id_.rbegin(); it != id_.rend(); ++it) {
    hex += digits[*it >> 4];
    hex += digits[*it & 15];
  }
  return "untrusted comment: minisign public key " + hex + "\n" + b64(raw.data(), raw.size()) + "\n";
}

std::string MinisignKey::public_base64() const {
  std::string f = public_file();
  return b64(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
}

std::string MinisignKey::sign(std::string_view data, const std::string& trusted_comment, bool legacy,
                              bool spoil) const {
  std::vector<std::uint8_t> message;
  if (legacy) {
    message.assign(data.begin(), data.end());
  } else {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
  }
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  if (spoil) sig[0] ^= 0x01;
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  line.insert(line.end(), id_.begin(), id_.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The global signature covers the signature as sent and the trusted comment.
  std::vector<std::uint8_t> global(sig.begin(), sig.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> gsig{};
  crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk_.data());
  return "untrusted comment: signature from minisign secret key\n" + b64(line.data(), line.size()) +
         "\ntrusted comment: " + trusted_comment + "\n" + b64(gsig.data(), gsig.size()) + "\n";
}

}  // namespace ombrix::servicekit
