#include "support/session_service.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::testing {
namespace {

std::optional<std::string> string_member(const std::string& body, const char* key) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return std::nullopt;
  return v[key].get<std::string>();
}

}  // namespace

SessionEndpoints::SessionEndpoints(TestService& service) : service_(service) {
  service_.on("POST", "/api/v1/auth/desktop/enroll", [this](const Received& r) { return enroll(r); });
  service_.on("POST", "/api/v1/auth/refresh", [this](const Received& r) { return refresh(r); });
  service_.on("GET", "/api/v1/me/desktop/notifications", [this](const Received& r) { return notifications(r); });
  feed_.push_back(Reply::json(R"({"enabled":true,"items":[]})"));
}

void SessionEndpoints::accept_session_cookie(const std::string& value) {
  std::lock_guard guard(mutex_);
  cookies_.insert(value);
  secrets_.push_back(value);
}

void SessionEndpoints::drop_next_refresh_reply() {
  std::lock_guard guard(mutex_);
  drop_next_ = true;
}

void SessionEndpoints::revoke_all() {
  std::lock_guard guard(mutex_);
  live_refresh_.clear();
}

void SessionEndpoints::feed(std::vector<Reply> replies) {
  std::lock_guard guard(mutex_);
  feed_ = std::move(replies);
  feed_next_ = 0;
}

std::size_t SessionEndpoints::enrolments() const {
  std::lock_guard guard(mutex_);
  return enrolments_;
}
std::size_t SessionEndpoints::refreshes() const {
  std::lock_guard guard(mutex_);
  return refreshes_;
}
std::size_t SessionEndpoints::refresh_401s() const {
  std::lock_guard guard(mutex_);
  return refresh_401s_;
}
std::string SessionEndpoints::current_refresh_token() const {
  std::lock_guard guard(mutex_);
  return current_refresh_;
}
std::vector<std::string> SessionEndpoints::secrets() const {
  std::lock_guard guard(mutex_);
  return secrets_;
}

Reply SessionEndpoints::enroll(const Received& r) {
  auto cookie = string_member(r.body, "refresh_token");
  auto device = string_member(r.body, "device_id");
  std::lock_guard guard(mutex_);
  if (!cookie || !device || cookies_.count(*cookie) == 0) return Reply::json(R"({"error":"unauthorized"})", 401);
  ++enrolments_;
  std::string token = "drt-secret-" + std::to_string(++counter_);
  live_refresh_.insert(token);
  secrets_.push_back(token);
  current_refresh_ = token;
  // The service answers an id of its own; the client must keep the one it chose.
  nlohmann::json reply = {{"device_refresh_token", token}, {"device_id", "service-chosen-id"}};
  return Reply::json(reply.dump());
}

Reply SessionEndpoints::refresh(const Received& r) {
  auto token = string_member(r.body, "refresh_token");
  std::lock_guard guard(mutex_);
  ++refreshes_;
  if (!token || live_refresh_.erase(*token) == 0) {
    ++refresh_401s_;
    return Reply::json(R"({"error":"invalid refresh token"})", 401);
  }
  std::string next = "drt-secret-" + std::to_string(++counter_);
  std::string access = "access-secret-" + std::to_string(counter_);
  live_refresh_.insert(next);
  live_access_.insert(access);
  secrets_.push_back(next);
  secrets_.push_back(access);
  current_refresh_ = next;
  if (drop_next_) {
    drop_next_ = false;
    Reply lost;
    lost.hang = true;
    return lost;
  }
  nlohmann::json reply = {{"access_token", access}, {"refresh_token", next}, {"token_type", "Bearer"}};
  return Reply::json(reply.dump());
}

Reply SessionEndpoints::notifications(const Received& r) {
  std::string auth = r.header("Authorization");
  std::lock_guard guard(mutex_);
  if (auth.rfind("Bearer ", 0) != 0 || live_access_.count(auth.substr(7)) == 0)
    return Reply::json(R"({"error":"unauthorized"})", 401);
  const Reply& reply = feed_[std::min(feed_next_, feed_.size() - 1)];
  ++feed_next_;
  return reply;
}

}  // namespace ombrix::testing
