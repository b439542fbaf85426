#include "computeruse_optin.hpp"

#include "keychain_flag.hpp"

namespace ombrix::computeruse_optin {

bool is_enabled() { return keychain_flag::is_on(kKeychainItem, "computeruse_optin"); }

void set_enabled(bool enabled) { keychain_flag::set(kKeychainItem, enabled, "computeruse_optin"); }

}  // namespace ombrix::computeruse_optin
