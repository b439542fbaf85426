#pragma once

// A switch kept as a keychain item of the program's service: "1" while on, missing while off.
// No lock of its own: each read or write is one keychain call.

#include <string_view>

namespace ombrix::keychain_flag {

// True only when `item` holds exactly "1". Never fails: read errors are logged under `area` and
// read as off.
bool is_on(std::string_view item, std::string_view area);
// Stores "1" or deletes `item`. Failures are logged under `area` only.
void set(std::string_view item, bool on, std::string_view area);

}  // namespace ombrix::keychain_flag
