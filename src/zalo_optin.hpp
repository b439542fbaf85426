#pragma once

// The user's opt-in to the Zalo watch: the keychain item `zalo_watch_enabled`, "1" when on,
// missing when off, and the wish as this program knows it.
//
// The wish changes at once where the user acts (the main thread, no keychain call); the keychain
// follows it on a worker (store). Writes are serialised and each writes the wish as it stands
// then, so whatever order the workers run in, the item ends as the last wish. A switch-off that
// cannot be stored is kept as an error text for the user, and retried in the background until it
// is stored or the user switches on again.
//
// Threads: any thread may read the wish and the error; want() runs where the user acts; store()
// and is_enabled() block on the keychain (workers, and the start-up reads). One detached retry
// worker at most, which ends once the switch-off is stored or the wish is on.
// Locks: the write lock (held across one keychain write), then the wish lock (a leaf, held only to
// copy or replace the wish, its number and the error text).

#include "result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::zalo_optin {

// What the user is told when a switch-off could not be stored.
inline constexpr std::string_view kOffNotStored =
    "Đã tắt theo dõi Zalo, nhưng chưa lưu được lựa chọn này vào kho khoá của máy: nếu vẫn chưa lưu "
    "được, theo dõi sẽ tự bật lại ở lần mở OmbrixPA sau, trừ khi bạn tắt lại. OmbrixPA đang thử lưu lại.";

// True only when the item holds exactly "1"; read errors are logged and read as off. What it reads
// becomes the known wish unless a wish waits to be stored or a switch-off could not be stored.
bool is_enabled();
// want(on), then store(); failures are only logged (and a switch-off is retried).
void set_enabled(bool on);

// The user's wish now: nothing until it was read or set once in this run.
std::optional<bool> wanted();
// Records the wish at once (no keychain call).
void want(bool on);
// Writes the wish as it stands into the keychain. Failures are logged ("zalo_optin: keyring
// set({}): {}"); a switch-off that fails sets the error text and starts the background retry.
Status store();
// kOffNotStored while a switch-off waits to be stored, else empty.
std::string store_error();

// The pause between two retries (tests shorten it).
void set_retry_pause_for_tests(std::chrono::milliseconds pause);

}  // namespace ombrix::zalo_optin
