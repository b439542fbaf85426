#include "https_service.hpp"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

namespace ombrix::servicekit {

struct HttpsService::Route {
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

HttpsService::HttpsService(const ServerOptions& options)
    : log_limit_(options.log_limit), log_body_limit_(options.log_body_limit) {
  server_ = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("TLS set-up failed (certificate or key unreadable)");
  // Headers and body go out as separate writes: without this, each reply waits out the peer's
  // delayed acknowledgement (about 40 ms on loopback).
  server_->set_tcp_nodelay(true);
  // Address reuse only: the library's default also sets port sharing, which would let a second
  // service listen beside one already running instead of failing.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  if (options.port == 0) {
    port_ = server_->bind_to_any_port(options.host);
    if (port_ <= 0) throw std::runtime_error("cannot bind " + options.host);
  } else {
    if (!server_->bind_to_port(options.host, options.port)) throw PortInUse(options.port);
    port_ = options.port;
  }
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsService::~HttpsService() { stop(); }

void HttpsService::stop() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard guard(mutex_);
    if (stopping_) return;
    stopping_ = true;
    callbacks.swap(on_stop_);
  }
  stopping_cv_.notify_all();
  for (auto& fn : callbacks) fn();
  server_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

bool HttpsService::stopping() const {
  std::lock_guard guard(mutex_);
  return stopping_;
}

bool HttpsService::wait_stopping(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

void HttpsService::on_stop(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    on_stop_.push_back(std::move(fn));
    return;
  }
  lock.unlock();
  fn();
}

void HttpsService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard guard(mutex_);
  routes_[{method, path}] = std::make_shared<Route>(Route{std::move(handler), nullptr});
}

void HttpsService::on_raw(const std::string& method, const std::string& path, RawHandler handler) {
  std::lock_guard guard(mutex_);
  routes_[{method, path}] = std::make_shared<Route>(Route{nullptr, std::move(handler)});
}

void HttpsService::reply(const std::string& method, const std::string& path, std::vector<Reply> replies) {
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

std::vector<Received> HttpsService::requests() const {
  std::lock_guard guard(mutex_);
  return received_;
}

std::vector<Received> HttpsService::requests(const std::string& method, const std::string& path) const {
  std::lock_guard guard(mutex_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t HttpsService::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

void HttpsService::clear_requests() {
  std::lock_guard guard(mutex_);
  received_.clear();
}

void HttpsService::dispatch(const httplib::Request& req, httplib::Response& res) {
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
    r.seq = next_seq_++;
    received_.push_back(r);
    if (received_.back().body.size() > log_body_limit_) {
      received_.back().body.resize(log_body_limit_);
      received_.back().body.shrink_to_fit();
    }
    if (log_limit_ > 0 && received_.size() > log_limit_)
      received_.erase(received_.begin(), received_.begin() + static_cast<long>(received_.size() - log_limit_));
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

}  // namespace ombrix::servicekit
