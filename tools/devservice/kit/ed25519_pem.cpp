#include "ed25519_pem.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ombrix::servicekit {

std::array<unsigned char, 32> read_ed25519_seed(const std::string& path, const std::string& what) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) throw std::runtime_error("cannot open the " + what + " " + path);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                      &EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("the " + what + " " + path + " is not an Ed25519 private key");
  std::array<unsigned char, 32> seed{};
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len) != 1 || len != seed.size())
    throw std::runtime_error("the " + what + " " + path + " cannot be read");
  return seed;
}

}  // namespace ombrix::servicekit
