#pragma once

// An HTTPS service for stand-ins of the hosted service: cpp-httplib with OpenSSL, routes matched by
// method and exact path, every request recorded. The test service and the development service
// are both built on it.
//
// Threads: cpp-httplib's listener thread (owned here, joined by stop()) and its worker pool,
// which runs the handlers. One lock guards the route table, the request log and the stopping
// flag; handlers run without it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace ombrix::servicekit {

// What the service received.
struct Received {
  std::uint64_t seq = 0;  // 1 for the first request, then counting up
  std::string method;
  std::string path;    // decoded path, no query
  std::string target;  // the raw request target: path and query as sent
  std::multimap<std::string, std::string> params;   // decoded query values
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  std::string param(const std::string& name) const;   // "" when absent
  bool has_param(const std::string& name) const;
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (e.g. Set-Cookie)
  // Keep the connection open and send nothing until the service stops (a peer that never answers).
  bool hang = false;

  static Reply json(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply status_only(int status) { return json("", status); }
  static Reply html(std::string body) {
    Reply r;
    r.body = std::move(body);
    r.content_type = "text/html; charset=utf-8";
    return r;
  }
};

using Handler = std::function<Reply(const Received&)>;
// Full access to the HTTP layer, for streamed replies.
using RawHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The port asked for is taken by another process.
class PortInUse : public std::runtime_error {
 public:
  explicit PortInUse(int port)
      : std::runtime_error("port " + std::to_string(port) + " is already in use"), port_(port) {}
  int port() const { return port_; }

 private:
  int port_;
};

struct ServerOptions {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The request log keeps at most this many entries, dropping the oldest (0: no limit).
  std::size_t log_limit = 0;
  // Bytes of each request body the log keeps (uploads would otherwise pile up in memory).
  std::size_t log_body_limit = SIZE_MAX;
};

class HttpsService {
 public:
  // Binds and starts serving; throws PortInUse or std::runtime_error.
  explicit HttpsService(const ServerOptions& options);
  ~HttpsService();
  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  int port() const { return port_; }

  // Scripts a route; a later script for the same route replaces the earlier one.
  void on(const std::string& method, const std::string& path, Handler handler);
  void on_raw(const std::string& method, const std::string& path, RawHandler handler);
  // Replies in turn, the last one repeated once the list is used up.
  void reply(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void reply(const std::string& method, const std::string& path, Reply reply) {
    this->reply(method, path, std::vector<Reply>{std::move(reply)});
  }

  // Every request received so far (as far as the log limit keeps them), in order.
  std::vector<Received> requests() const;
  // Requests received for one route.
  std::vector<Received> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // Waits up to `limit` for stop(); true once stopping. Long-running handlers (held-open
  // streams) use it to end with the service.
  bool wait_stopping(std::chrono::milliseconds limit) const;
  bool stopping() const;
  // Runs `fn` at the start of stop(), before the server waits for its handlers: held-open
  // streams end through it.
  void on_stop(std::function<void()> fn);

  // Stops the server; requests that hang are released. The destructor calls it.
  void stop();

 private:
  struct Route;
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::size_t log_limit_ = 0;
  std::size_t log_body_limit_ = SIZE_MAX;
  mutable std::mutex mutex_;
  mutable std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::uint64_t next_seq_ = 1;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> routes_;
  std::vector<Received> received_;
  std::vector<std::function<void()>> on_stop_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace ombrix::servicekit
