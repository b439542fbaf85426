#pragma once

#include "app.hpp"
#include "httpclient.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

namespace ombrix::pushclient {

// Settings: one keychain item per setting, service name = the application identifier, account
// name = the setting's name. A missing item means "not set". Nothing is cached; any thread.

// The stored text as stored (no trimming), or nothing when the item is missing (silently) or
// cannot be read (logged "pushclient: keyring get {account}: {error}").
std::optional<std::string> keyring_get(std::string_view account);
// The same telling a read failure (logged as above) from a missing item.
Result<std::optional<std::string>> keyring_read(std::string_view account);
// Creates or replaces the item; a failure is logged ("pushclient: keyring set ...") and
// otherwise ignored.
void keyring_set(std::string_view account, std::string_view value);
// Deletes the item; a missing item counts as success. Other failures are logged
// ("pushclient: keyring delete ...") and the item is kept.
void keyring_delete(std::string_view account);

// Reply of POST /api/v1/auth/refresh.
struct RefreshResp {
  std::string access_token;
  std::string refresh_token;
  static Result<RefreshResp> decode(const nlohmann::json& value);
};

// Reply of POST /api/v1/auth/desktop/enroll.
struct EnrollResp {
  std::string device_refresh_token;
  std::string device_id;  // read and not used: the client keeps its own id
  static Result<EnrollResp> decode(const nlohmann::json& value);
};

// The limit of every session call (enrolment, refresh, poll), connection to end of reply.
inline constexpr std::chrono::milliseconds kSessionTimeLimit{15000};
// Largest reply body a session call reads.
inline constexpr std::size_t kSessionMaxBody = 1024 * 1024;

// The session client, built for one call; nothing when it cannot be built (logged
// "pushclient: build http client: {}").
std::optional<httpclient::Client> http_client();
// Tests shorten the session limit so that a silent peer ends the call quickly.
void set_session_time_limit_for_tests(std::chrono::milliseconds limit);

enum class RefreshOutcome { tokens, revoked, failed };
struct RefreshResult {
  RefreshOutcome outcome = RefreshOutcome::failed;
  std::optional<RefreshResp> tokens;  // set for RefreshOutcome::tokens
};

// POST of a token refresh without a bearer token: tokens, revoked (status 401) or failed. Every
// failure writes one line.
RefreshResult post_refresh(const httpclient::Client& client, const std::string& url, const nlohmann::json& body);

namespace detail {
// The reply body of a 2xx answer; nothing (after the transport or status line) otherwise.
std::optional<std::string> call(const httpclient::Client& client, const std::string& method, const std::string& url,
                                const nlohmann::json* body, const std::optional<std::string>& bearer);
template <typename T>
std::optional<T> decode_quietly(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto record = T::decode(value);
  if (!record) return std::nullopt;
  return std::move(record.value());
}
}  // namespace detail

// GET decoded into T (T::decode); nothing on a transport error or a non-2xx status (one line
// each) and on a reply that does not decode (no line).
template <typename T>
std::optional<T> get_json(const httpclient::Client& client, const std::string& url,
                          const std::optional<std::string>& bearer) {
  return detail::decode_quietly<T>(detail::call(client, "GET", url, nullptr, bearer));
}

// POST of a JSON body, decoded like get_json.
template <typename T>
std::optional<T> post_json(const httpclient::Client& client, const std::string& url, const nlohmann::json& body,
                           const std::optional<std::string>& bearer) {
  return detail::decode_quietly<T>(detail::call(client, "POST", url, &body, bearer));
}

// ---- device enrolment and access tokens ----

// The computer's display name: 1 to 64 characters.
std::string device_name();
// The same from given answers of the system (nothing = the query failed).
std::string device_name_from(const std::optional<std::string>& device, const std::optional<std::string>& host);

// Fills the buffer with random bytes; false when the system's source failed.
using RandomSource = std::function<bool(unsigned char*, std::size_t)>;
void set_random_source_for_tests(RandomSource source);  // nullptr restores the system's
// A new device id: 32 lowercase hexadecimal characters, or "dev-<pid>" without randomness.
std::string new_device_id();

struct Enrolment {
  std::string refresh_token;
  std::string device_id;
};
struct Access {
  std::string access_token;
  std::string device_id;
};

// Enrolment, refresh and the sequence of both hold one process-wide lock: the refresh token is
// single-use, so two of these calls must never overlap. They block the calling thread on the
// network and, for enrolment, on the main thread (finding the main window, reading the cookie):
// never call them on the main thread.

// The stored (refresh token, device id), or a new enrolment from the dashboard's session cookie.
// A keychain that cannot be read fails the call (nothing is enrolled); a token or id that it
// would not store is kept in memory for the rest of the process and used in its place.
std::optional<Enrolment> ensure_enrolled(platform::App& app);
// A fresh access token for `refresh_token`; stores the rotated refresh token; a 401 deletes the
// stored token when it is still the one sent.
std::optional<std::string> mint_access(const std::string& refresh_token);
// Enrolment (when needed) and exactly one refresh, as one locked step. The only source of the
// bearer token and the device id for the relay, the outbox drain and the poll.
std::optional<Access> access_and_device(platform::App& app);

// ---- notification poll ----

inline constexpr std::string_view kPollTitle = "OmbrixPA";

struct PollTimings {
  std::chrono::milliseconds first_delay{8000};
  std::chrono::milliseconds interval{45000};
};
void set_poll_timings_for_tests(PollTimings timings);

// Set by the poll thread, never cleared: at most one poll loop per process.
extern std::atomic<bool> RUNNING;
// The id of the newest notification already shown.
struct Cursor {
  std::mutex lock;
  std::int64_t value = 0;
};
extern Cursor LAST_CURSOR;

// The watch state that the poll reports as the query key "zalo"; nothing leaves the key out.
using WatchStateReporter = std::function<std::optional<std::string>()>;
void set_watch_state_reporter(WatchStateReporter reporter);

// Starts the poll thread; the program stops with "failed to spawn thread" when it cannot.
void spawn(platform::AppHandle app);
// The keychain `cursor`, read strictly as a signed 64-bit decimal integer.
std::optional<std::int64_t> load_persisted_cursor();
// Reads a cursor text: optional sign, decimal digits, nothing else, within the 64-bit range.
std::optional<std::int64_t> parse_cursor(std::string_view text);
// One poll: token, request, notifications, cursor.
void run_cycle(platform::App& app);
// One desktop notification; false (logged) when it could not be handed over.
bool show(platform::App& app, const std::string& title, const std::string& body);

}  // namespace ombrix::pushclient
