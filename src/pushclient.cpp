#include "pushclient.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"

namespace ombrix::pushclient {

std::optional<std::string> keyring_get(std::string_view account) {
  auto read = platform::keychain()->get(build::keychain_service, account);
  if (!read) {
    log("pushclient", "keyring get {}: {}", account, read.error());
    return std::nullopt;
  }
  return std::move(read.value());
}

void keyring_set(std::string_view account, std::string_view value) {
  auto written = platform::keychain()->set(build::keychain_service, account, value);
  if (!written) log("pushclient", "keyring set {}: {}", account, written.error());
}

void keyring_delete(std::string_view account) {
  auto removed = platform::keychain()->remove(build::keychain_service, account);
  if (!removed) log("pushclient", "keyring delete {}: {}", account, removed.error());
}

}  // namespace ombrix::pushclient
