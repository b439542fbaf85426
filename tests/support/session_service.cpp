#include "support/session_service.hpp"

#include <nlohmann/json.hpp>

#include <optional>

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

void SessionEndpoints::drop_next_refresh_reply() {
  std::lock_guard guard(mutex_);
  drop_next_ = true;
}

void SessionEndpoints::feed(std::vector<Reply> replies) {
  std::lock_guard guard(mutex_);
  feed_ = std::move(replies);
  feed_next_ = 0;
}

Reply SessionEndpoints::enroll(const Received& r) {
  auto cookie = string_member(r.body, "refresh_token");
  auto device = string_member(r.body, "device_id");
  auto token = cookie && device ? rules_.enroll(*cookie,
                                                {*device, string_member(r.body, "device_name").value_or(""),
                                                 string_member(r.body, "platform").value_or("")},
                                                0)
                                : std::nullopt;
  if (!token) return Reply::json(R"({"error":"unauthorized"})", 401);
  // The service answers an id of its own; the client must keep the one it chose.
  nlohmann::json reply = {{"device_refresh_token", *token}, {"device_id", "service-chosen-id"}};
  return Reply::json(reply.dump());
}

Reply SessionEndpoints::refresh(const Received& r) {
  auto token = string_member(r.body, "refresh_token");
  auto pair = token ? rules_.refresh(*token) : std::nullopt;
  if (!pair) return Reply::json(R"({"error":"invalid refresh token"})", 401);
  {
    std::lock_guard guard(mutex_);
    if (drop_next_) {
      drop_next_ = false;
      return Reply::json(R"({"error":"bad gateway"})", 502);
    }
  }
  nlohmann::json reply = {{"access_token", pair->access}, {"refresh_token", pair->refresh}, {"token_type", "Bearer"}};
  return Reply::json(reply.dump());
}

Reply SessionEndpoints::notifications(const Received& r) {
  if (!rules_.device_for_bearer(r.header("Authorization"))) return Reply::json(R"({"error":"unauthorized"})", 401);
  std::lock_guard guard(mutex_);
  const Reply& reply = feed_[std::min(feed_next_, feed_.size() - 1)];
  ++feed_next_;
  return reply;
}

}  // namespace ombrix::testing
