#include "workspace.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "text.hpp"

namespace ombrix::workspace {

std::optional<std::string> get() {
  auto read = platform::keychain()->get(build::keychain_service, kKeychainItem);
  if (!read) {
    log("workspace", "keyring get: {}", read.error());
    return std::nullopt;
  }
  if (!*read || text::trim(**read).empty()) return std::nullopt;
  return std::move(*read);
}

}  // namespace ombrix::workspace
