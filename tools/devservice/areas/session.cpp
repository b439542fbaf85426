// Enrolment, token refresh and the notification feed, with the panels of the enrolled devices
// and of the notification form.
#include "devservice.hpp"

#include <map>

namespace ombrix::devservice {
namespace {

std::optional<std::string> string_member(const nlohmann::json& v, const char* key) {
  if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  return v[key].get<std::string>();
}

struct Feed {
  std::mutex mutex;
  std::vector<nlohmann::json> items;  // {id, title, body, url, tag}
  std::int64_t next_id = 1;
  bool enabled = true;
  std::map<std::string, nlohmann::json> polls;  // device id -> {at, since, zalo}
};

void install(DevService& dev) {
  auto& http = dev.http();
  auto& rules = dev.session();
  auto feed = std::make_shared<Feed>();

  http.on("POST", "/api/v1/auth/desktop/enroll", [&rules](const Received& r) {
    auto body = json_body(r);
    if (!body) return error_reply(400, "body is not a JSON object");
    auto cookie = string_member(*body, "refresh_token");
    servicekit::Device device{string_member(*body, "device_id").value_or(""),
                              string_member(*body, "device_name").value_or(""),
                              string_member(*body, "platform").value_or("")};
    std::string id = device.id;
    auto token = cookie ? rules.enroll(*cookie, std::move(device), now_unix()) : std::nullopt;
    if (!token) return error_reply(401, "unauthorized");
    return json_reply({{"device_refresh_token", *token}, {"device_id", id}});
  });

  http.on("POST", "/api/v1/auth/refresh", [&rules](const Received& r) {
    auto body = json_body(r);
    auto token = body ? string_member(*body, "refresh_token") : std::nullopt;
    auto pair = token ? rules.refresh(*token) : std::nullopt;
    if (!pair) return error_reply(401, "invalid refresh token");
    return json_reply({{"access_token", pair->access}, {"refresh_token", pair->refresh}, {"token_type", "Bearer"}});
  });

  http.on("GET", "/api/v1/me/desktop/notifications", [&rules, feed](const Received& r) {
    if (!rules.device_for_bearer(r.header("Authorization"))) return error_reply(401, "unauthorized");
    std::int64_t since = 0;
    try {
      since = std::stoll(r.param("since"));
    } catch (const std::exception&) {
    }
    std::lock_guard guard(feed->mutex);
    nlohmann::json poll = {{"at", now_unix()}, {"since", since}};
    if (r.has_param("zalo")) poll["zalo"] = r.param("zalo");
    feed->polls[r.param("device_id")] = poll;
    nlohmann::json items = nlohmann::json::array();
    std::int64_t cursor = since;
    for (const auto& item : feed->items)
      if (item["id"].get<std::int64_t>() > since) {
        items.push_back(item);
        cursor = std::max(cursor, item["id"].get<std::int64_t>());
      }
    return json_reply({{"enabled", feed->enabled}, {"items", items}, {"cursor", cursor}});
  });

  // Devices, their last polls and the feed.
  http.on("GET", "/dev/session", [&rules, feed](const Received&) {
    std::lock_guard guard(feed->mutex);
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : rules.devices()) {
      nlohmann::json entry = {{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"enrolled_at", d.enrolled_at}};
      auto poll = feed->polls.find(d.id);
      entry["last_poll"] = poll == feed->polls.end() ? nlohmann::json() : poll->second;
      devices.push_back(entry);
    }
    return json_reply({{"devices", devices},
                       {"notifications", feed->items},
                       {"notifications_enabled", feed->enabled},
                       {"refreshes", rules.refreshes()},
                       {"refused_refreshes", rules.refused_refreshes()}});
  });

  // Queues one notification: {"title": ..., "body": ...}.
  http.on("POST", "/dev/notify", [feed](const Received& r) {
    auto body = json_body(r);
    if (!body) return error_reply(400, "body is not a JSON object");
    auto title = string_member(*body, "title").value_or("");
    auto text = string_member(*body, "body").value_or("");
    if (title.empty() && text.empty()) return error_reply(400, "a title or a body is needed");
    std::lock_guard guard(feed->mutex);
    nlohmann::json item = {{"id", feed->next_id++}, {"title", title}, {"body", text}, {"url", ""}, {"tag", "dev"}};
    feed->items.push_back(item);
    return json_reply(item);
  });

  // Switches the feed's "enabled" flag: {"enabled": bool}.
  http.on("POST", "/dev/notifications/enabled", [feed](const Received& r) {
    auto body = json_body(r);
    if (!body || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
      return error_reply(400, "enabled: a boolean is needed");
    std::lock_guard guard(feed->mutex);
    feed->enabled = (*body)["enabled"].get<bool>();
    return json_reply({{"enabled", feed->enabled}});
  });

  // Forgets every device refresh token, as a revoked session would.
  http.on("POST", "/dev/session/revoke", [&rules](const Received&) {
    rules.revoke_all();
    return json_reply({{"ok", true}});
  });

  dev.add_panel("session.html");
}

}  // namespace

OMBRIX_DEV_AREA("session", 10, install);

}  // namespace ombrix::devservice
