#pragma once

namespace ombrix::computeruse_optin {

// Keychain item that holds "1" while computer use is switched on; deleted when switched off.
inline constexpr const char* kKeychainItem = "computeruse_beta_enabled";

// True only when the item holds exactly "1". Never fails: problems are logged and read as off.
bool is_enabled();
// Stores "1" or deletes the item. Failures are logged only.
void set_enabled(bool enabled);

}  // namespace ombrix::computeruse_optin
