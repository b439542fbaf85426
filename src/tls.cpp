#include "tls.hpp"

#include "log.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

namespace ombrix::tls {
namespace {

// Run-once flag of the TLS set-up; never destroyed.
std::once_flag& INIT() {
  static auto* flag = new std::once_flag;
  return *flag;
}

}  // namespace

void ensure_crypto_provider() {
  std::call_once(INIT(), [] {
    // OpenSSL frees its locks and tables in an exit handler by default; a thread still inside a
    // transfer while the process ends would use them after they are gone. The process's end
    // frees them instead.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) log("tls", "initialisation without exit handler failed");
    // A failure here leaves whatever the library already set up in place; clients built later
    // report their own errors.
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) log("tls", "initialisation failed: {}", curl_easy_strerror(rc));
  });
}

}  // namespace ombrix::tls
