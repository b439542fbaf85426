#pragma once

#include "httpclient.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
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

}  // namespace ombrix::pushclient
