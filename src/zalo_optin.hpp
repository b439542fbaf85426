#pragma once

// The user's opt-in to the Zalo watch: the keychain item `zalo_watch_enabled`, "1" when on,
// missing when off. No lock of its own: each read or write is one keychain call.

namespace ombrix::zalo_optin {

// True only when the item holds exactly "1"; read errors are logged and read as off.
bool is_enabled();
// Stores "1" or deletes the item; failures are only logged.
void set_enabled(bool on);

}  // namespace ombrix::zalo_optin
