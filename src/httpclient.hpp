#pragma once

// HTTPS client for the service.
//
// Threads and locks: the module starts no thread; any thread may send, and copies of a client
// may send at once from several threads.
// - A client that keeps its connections owns a pool shared by all its copies (ended with the
//   last copy; the program's long-lived clients are never destroyed). The pool's lock guards only
//   its list of idle handles: it is held to take or give back a handle, never during a transfer,
//   and never while a handle is cleaned up.
// - The share's locks (DNS cache, TLS sessions) are taken by libcurl inside a transfer, one at a
//   time and briefly; no lock of ours is held then.
// - A KeptClient's lock is held only to build its client on first use (no transfer runs under it).
// - The lock of the extra CA file's parsed content (process-wide) is taken before a pooled send
//   (to see whether the file changed) and inside a transfer, while a new connection sets up its
//   TLS, to read the file or build the connection's store; no other lock of ours is held then,
//   and none is taken under it. A pool's lock also guards its share and the CA generation its
//   connections were trusted under; a change of the file closes the idle connections (outside
//   the lock) and replaces the share.

#include "guarded.hpp"
#include "result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
  // TCP keep-alive probes, so that a connection that died without a word is noticed while the
  // client waits for bytes (a long-lived stream).
  bool tcp_keepalive = false;
  // Keep connections, the trust store, DNS answers and TLS sessions between the requests of this
  // client and its copies: for a client that lives as long as its purpose (the result reports,
  // the uploads, the outbox). Requests at the same time each take a handle of their own; a
  // handle whose transfer failed is dropped with its connection, so the next request connects
  // anew.
  bool reuse_connection = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
  // Any other body, sent as its bytes with its own content type (ignored when json_body is set).
  struct RawBody {
    std::string content_type;
    std::string bytes;
  };
  std::optional<RawBody> raw_body;
  std::optional<std::string> bearer;     // "Authorization: Bearer ..."; never logged
  // When set, the reply body is handed over in pieces instead of being collected (and not
  // capped); returning false ends the transfer.
  std::function<bool(std::string_view)> on_data;
  // Called once the final reply's headers have ended, before any of its body: the status and
  // its reason phrase. Returning false ends the transfer there (the body is never read); send()
  // then answers the Response with that status and an empty body.
  std::function<bool(long status, const std::string& reason)> on_headers;
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, when the server sent one
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found": the server's reason phrase, else the standard one for the code (HTTP/2
  // replies carry none), else just "404".
  std::string status_text() const;
};

// The standard reason phrase of a status code ("Not Found"); empty for a code without one.
std::string_view reason_phrase(long status);

// An HTTPS client for the service: libcurl over OpenSSL, trusting the system store and, in
// development and test builds, the extra CA of the service settings. It follows no redirects,
// keeps no cookies, sends no User-Agent of its own and never runs verbose. Every send uses a
// fresh connection, unless the limits ask to reuse one.
class Client {
 public:
  // Runs the TLS set-up first. Fails only when libcurl cannot make a handle.
  static Result<Client> build(Limits limits);

  // A transport failure (no connection, TLS, a time-out, an oversized 2xx body) is an Error; any
  // HTTP status is a Response (a failure status with an oversized body keeps only its first bytes).
  Result<Response> send(const Request& request) const;

  const Limits& limits() const { return limits_; }

  // A copy that sends with other time and size limits over the same kept connections (when this
  // client keeps them; `limits.reuse_connection` is ignored).
  Client with_limits(Limits limits) const;

  // Handles made for this client so far (a handle loads the trust store once); for tests.
  std::size_t handles_made() const;

 private:
  struct Pool;
  Client(Limits limits, std::shared_ptr<Pool> pool) : limits_(limits), pool_(std::move(pool)) {}
  Limits limits_;
  std::shared_ptr<Pool> pool_;  // the kept handles; null for a fresh handle per send
};

// A client built on first use and kept for the program's life, so that its requests reuse
// connections and the trust store; a failed build is tried again on the next use. Never destroy
// one that threads may use at exit (keep it in a `*new` static).
class KeptClient {
 public:
  explicit KeptClient(Limits limits) : limits_(limits) { limits_.reuse_connection = true; }
  Result<Client> get();

 private:
  Limits limits_;
  Guarded<std::optional<Client>> kept_;
};

}  // namespace ombrix::httpclient
