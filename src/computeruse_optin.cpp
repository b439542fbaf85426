#include "computeruse_optin.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"

namespace ombrix::computeruse_optin {

bool is_enabled() {
  auto value = platform::keychain()->get(build::keychain_service, kKeychainItem);
  if (!value) {
    log("computeruse_optin", "keyring get: {}", value.error());
    return false;
  }
  return *value && **value == "1";
}

void set_enabled(bool enabled) {
  auto& chain = *platform::keychain();
  Status done = enabled ? chain.set(build::keychain_service, kKeychainItem, "1")
                        : chain.remove(build::keychain_service, kKeychainItem);
  if (!done) log("computeruse_optin", "keyring set({}): {}", enabled, done.error());
}

}  // namespace ombrix::computeruse_optin
