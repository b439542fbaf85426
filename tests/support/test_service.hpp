#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace ombrix::testing {

// What the service received.
struct Received {
  std::string method;
  std::string path;    // decoded path, no query
  std::string target;  // the raw request target: path and query as sent
  std::multimap<std::string, std::string> params;  // decoded query values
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

  static Reply json(std::string body, int status = 200) { Reply r;
    r.status = status;
    r.body = std::move(body);
    return r; }
  static Reply status_only(int status) { return json("", status); }
};

using Handler = std::function<Reply(const Received&)>;
// Full access to the HTTP layer, for streamed replies.
using RawHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The HTTPS test service: cpp-httplib with OpenSSL on 127.0.0.1 at an ephemeral port, with a
// certificate signed by a CA made when the tests run. Constructing it points the program's
// service settings at it (origin and CA file), so only the test configuration trusts it.
// Routes are matched by method and exact path; an unscripted request gets 404.
class TestService {
 public:
  TestService();
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // "https://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }
  // PEM file of the CA that signed the service's certificate.
  static const std::string& ca_file();

  // Scripts a route; a later script for the same route replaces the earlier one.
  void on(const std::string& method, const std::string& path, Handler handler);
  void on_raw(const std::string& method, const std::string& path, RawHandler handler);
  // Replies in turn, the last one repeated once the list is used up.
  void reply(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void reply(const std::string& method, const std::string& path, Reply reply) {
    this->reply(method, path, std::vector<Reply>{std::move(reply)});
  }

  // GET /dashboard: an HTML page whose reply sets the session cookie `name`=`value` as the real
  // dashboard does: HttpOnly, Secure, for the path "/api/v1/auth".
  void serve_dashboard(const std::string& cookie_name, const std::string& cookie_value);

  // Every request received so far, in order.
  std::vector<Received> requests() const;
  // Requests received for one route.
  std::vector<Received> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // Stops the server; requests that hang are released. The destructor calls it.
  void stop();

 private:
  struct Route;
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::SSLServer> server_;
  std::string origin_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> routes_;
  std::vector<Received> received_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace ombrix::testing
