#pragma once

// The service's session rules, as the hosted service applies them:
//  - the dashboard hands out session cookies; enrolment takes one of them and a device id and
//    issues a device refresh token;
//  - a device refresh token is taken once: a refresh consumes it and issues a new one together
//    with an access token (a reused or unknown token is refused);
//  - an access token stays live for the service's lifetime and names the device it was issued to.
// One lock guards everything; no call blocks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ombrix::servicekit {

struct Device {
  std::string id;  // as the client chose it
  std::string name;
  std::string platform;
  std::int64_t enrolled_at = 0;  // seconds since the epoch
};

struct TokenPair {
  std::string access;
  std::string refresh;
};

class SessionRules {
 public:
  // Tokens are `prefix` + a counter; with `random_tokens` a random part follows, so that a
  // long-running service hands out values nobody can guess.
  explicit SessionRules(bool random_tokens = false);

  // A new dashboard session cookie value, accepted from now on.
  std::string issue_cookie();
  void accept_cookie(const std::string& value);

  // Enrols `device` with the session cookie `cookie`; the device refresh token, or nothing when the
  // cookie is unknown or the device id is empty. Enrolling an id again replaces its record.
  std::optional<std::string> enroll(const std::string& cookie, Device device, std::int64_t now);
  // Takes `refresh_token` once; nothing when it is unknown or already used.
  std::optional<TokenPair> refresh(const std::string& refresh_token);
  // The device id behind an "Authorization" header value "Bearer <live access token>".
  std::optional<std::string> device_for_bearer(const std::string& authorization) const;

  // Forgets every issued refresh token (a revoked device).
  void revoke_all();

  std::vector<Device> devices() const;  // in order of first enrolment
  std::optional<Device> device(const std::string& id) const;
  std::size_t enrolments() const;
  std::size_t refreshes() const;
  std::size_t refused_refreshes() const;
  std::string current_refresh_token() const;  // the last issued, "" before the first
  // Every secret handed out or accepted (to check that none reaches a log).
  std::vector<std::string> secrets() const;

 private:
  std::string make_token(const char* prefix);

  bool random_;
  mutable std::mutex mutex_;
  std::set<std::string> cookies_;
  std::map<std::string, std::string> live_refresh_;  // token -> device id
  std::map<std::string, std::string> live_access_;   // token -> device id
  std::vector<Device> devices_;
  std::vector<std::string> secrets_;
  std::string current_refresh_;
  std::size_t counter_ = 0;
  std::size_t enrolments_ = 0;
  std::size_t refreshes_ = 0;
  std::size_t refused_ = 0;
};

// A lowercase hexadecimal text of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

}  // namespace ombrix::servicekit
