#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::pushclient {

// Settings: one keychain item per setting, service name = the application identifier, account
// name = the setting's name. A missing item means "not set". Nothing is cached; any thread.

// The stored text as stored (no trimming), or nothing when the item is missing (silently) or
// cannot be read (logged "pushclient: keyring get {account}: {error}").
std::optional<std::string> keyring_get(std::string_view account);
// Creates or replaces the item; a failure is logged ("pushclient: keyring set ...") and
// otherwise ignored.
void keyring_set(std::string_view account, std::string_view value);
// Deletes the item; a missing item counts as success. Other failures are logged
// ("pushclient: keyring delete ...") and the item is kept.
void keyring_delete(std::string_view account);

}  // namespace ombrix::pushclient
