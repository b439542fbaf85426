#include "support/test_service.hpp"

#include "settings.hpp"

#include <httplib.h>
#include <strings.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ombrix::testing {
namespace {

struct Certificates {
  std::string dir, ca, cert, key;
};

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("test certificate step failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 and localhost, made once per test process in a
// private temporary folder.
const Certificates& certificates() {
  static const Certificates* made = [] {
    char pattern[] = "/tmp/ombrix-testca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    auto* c = new Certificates{pattern, std::string(pattern) + "/ca.pem", std::string(pattern) + "/server.pem",
                               std::string(pattern) + "/server.key"};
    const std::string& d = c->dir;
    std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=OmbrixPA test CA' -keyout '" + d + "/ca.key' -out '" + c->ca + "'" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
        " -keyout '" + c->key + "' -out '" + d + "/server.csr'" + quiet);
    run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + c->ca + "' -CAkey '" + d +
        "/ca.key' -CAcreateserial -days 2 -extfile '" + d + "/server.ext' -out '" + c->cert + "'" + quiet);
    static std::string to_remove = c->dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(to_remove, ignored);
    });
    return c;
  }();
  return *made;
}

}  // namespace

struct TestService::Route {
  Handler handler;
  RawHandler raw;
};

std::string Received::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::string Received::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

bool Received::has_param(const std::string& name) const { return params.count(name) > 0; }

const std::string& TestService::ca_file() { return certificates().ca; }

TestService::TestService() {
  const Certificates& certs = certificates();
  server_ = std::make_unique<httplib::SSLServer>(certs.cert.c_str(), certs.key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test service: TLS set-up failed");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test service: cannot bind 127.0.0.1");
  origin_ = "https://127.0.0.1:" + std::to_string(port);
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  settings::override_service_for_tests({origin_, certs.ca});
}

TestService::~TestService() { stop(); }

void TestService::stop() {
  {
    std::lock_guard guard(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

void TestService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard guard(mutex_);
  routes_[{method, path}] = std::make_shared<Route>(Route{std::move(handler), nullptr});
}

void TestService::on_raw(const std::string& method, const std::string& path, RawHandler handler) {
  std::lock_guard guard(mutex_);
  routes_[{method, path}] = std::make_shared<Route>(Route{nullptr, std::move(handler)});
}

void TestService::reply(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("reply: no replies");
  auto list = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto next = std::make_shared<size_t>(0);
  auto lock = std::make_shared<std::mutex>();
  on(method, path, [list, next, lock](const Received&) {
    std::lock_guard guard(*lock);
    size_t i = std::min(*next, list->size() - 1);
    ++*next;
    return (*list)[i];
  });
}

void TestService::serve_dashboard(const std::string& cookie_name, const std::string& cookie_value) {
  Reply page;
  page.content_type = "text/html; charset=utf-8";
  page.body = "<!doctype html><html><head><title>OmbrixPA</title></head><body><h1>Dashboard</h1></body></html>";
  page.headers.emplace_back("Set-Cookie", cookie_name + "=" + cookie_value +
                                              "; Path=/api/v1/auth; Secure; HttpOnly; SameSite=Lax; Max-Age=3600");
  reply("GET", "/dashboard", page);
}

std::vector<Received> TestService::requests() const {
  std::lock_guard guard(mutex_);
  return received_;
}

std::vector<Received> TestService::requests(const std::string& method, const std::string& path) const {
  std::lock_guard guard(mutex_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t TestService::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

void TestService::clear_requests() {
  std::lock_guard guard(mutex_);
  received_.clear();
}

void TestService::dispatch(const httplib::Request& req, httplib::Response& res) {
  Received r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.body = req.body;
  std::shared_ptr<Route> route;
  {
    std::lock_guard guard(mutex_);
    received_.push_back(r);
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) route = it->second;
  }
  if (!route) {
    res.status = 404;
    res.set_content("{\"error\":\"not found\"}", "application/json");
    return;
  }
  if (route->raw) {
    route->raw(req, res);
    return;
  }
  Reply reply = route->handler(r);
  if (reply.hang) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait(lock, [this] { return stopping_; });
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
  if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace ombrix::testing
