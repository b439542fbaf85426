#pragma once

#include "result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::httpclient {

// The limits a client is built with; every caller gives its own.
struct Limits {
  std::chrono::milliseconds total{0};    // whole request, reply included; 0 = none
  std::chrono::milliseconds connect{0};  // connection set-up; 0 = libcurl's default
  std::size_t max_body = 4 * 1024 * 1024;  // bytes of reply body kept before the call fails
  // Stall limit: the transfer fails when it moves fewer than `low_speed_bytes` bytes per second
  // for `low_speed_time`; 0 = none.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
  std::optional<std::string> bearer;     // "Authorization: Bearer ..."; never logged
  // When set, the reply body is handed over in pieces instead of being collected (and not
  // capped); returning false ends the transfer.
  std::function<bool(std::string_view)> on_data;
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, when the server sent one
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found", or just "404" without a reason phrase.
  std::string status_text() const;
};

// An HTTPS client for the service: libcurl over OpenSSL, trusting the system store and, in
// development and test builds, the extra CA of the service settings. It follows no redirects,
// keeps no cookies, sends no User-Agent of its own and never runs verbose. Holds nothing but its
// limits: every send uses a fresh connection.
class Client {
 public:
  // Runs the TLS set-up first. Fails only when libcurl cannot make a handle.
  static Result<Client> build(Limits limits);

  // A transport failure (no connection, TLS, a time-out, an oversized 2xx body) is an Error; any
  // HTTP status is a Response (a failure status with an oversized body keeps only its first bytes).
  Result<Response> send(const Request& request) const;

  const Limits& limits() const { return limits_; }

 private:
  explicit Client(Limits limits) : limits_(limits) {}
  Limits limits_;
};

}  // namespace ombrix::httpclient
