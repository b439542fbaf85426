// Zalo message batches: the upload endpoint of captured messages (stored, duplicate by source,
// thread and message id, rejected when the content holds the marker), a switch of failure modes
// for trying the program's retries, and the list of what arrived.
#include "devservice.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace ombrix::devservice {
namespace {

// Content holding this is rejected, so that the rejection path can be tried from a chat.
constexpr std::string_view kRejectMarker = "[reject]";
constexpr std::size_t kShown = 500;  // messages kept for the page
constexpr std::array<const char*, 8> kModes = {"normal", "503", "429", "401", "malformed", "empty", "index", "slow"};
constexpr std::array<const char*, 11> kStringFields = {"source",  "kind",    "thread_id",   "sender_id",
                                                       "sender_name", "msg_id", "ts",      "preview",
                                                       "content", "thread_name", "msg_type"};

struct Zalo {
  std::mutex mutex;
  std::string mode = "normal";
  std::set<std::tuple<std::string, std::string, std::string>> keys;  // (source, thread_id, msg_id) stored
  std::deque<nlohmann::json> received;  // newest last: the message, its verdict, device, time
  std::uint64_t batches = 0, stored = 0, duplicates = 0, rejected = 0;
  // When the first batch since the last clear came in and the latest one was answered, in
  // microseconds of a monotonic clock: how long a drain took, seen from here.
  std::int64_t first_batch_us = 0, last_batch_us = 0;
};

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string text_of(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Why a message is not a record the service takes; "" when it is one.
std::string record_problem(const nlohmann::json& m) {
  if (!m.is_object()) return "not an object";
  for (const char* key : kStringFields) {
    if (!m.contains(key) || !m[key].is_string()) return std::string(key) + ": a text is needed";
  }
  if (!m.contains("is_self") || !m["is_self"].is_boolean()) return "is_self: true or false is needed";
  if (m["msg_id"].get<std::string>().empty()) return "msg_id: empty";
  return "";
}

void install(DevService& dev) {
  auto& http = dev.http();
  auto zalo = std::make_shared<Zalo>();

  http.on("POST", "/api/v1/me/messages:batch", [&dev, zalo](const Received& r) {
    auto device = dev.session().device_for_bearer(r.header("Authorization"));
    std::string mode;
    {
      std::lock_guard guard(zalo->mutex);
      mode = zalo->mode;
      if (zalo->batches++ == 0) zalo->first_batch_us = steady_us();
    }
    if (mode == "401" || !device) return error_reply(401, "unauthorized");
    if (mode == "503") return error_reply(503, "service unavailable (switched on the page)");
    if (mode == "429") return error_reply(429, "too many requests (switched on the page)");
    if (mode == "malformed") return Reply::json("{\"results\": [", 200);
    if (mode == "empty") return json_reply({{"results", nlohmann::json::array()}});
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(10));

    auto body = json_body(r);
    if (!body || !body->contains("messages") || !(*body)["messages"].is_array())
      return error_reply(400, "messages: a list is needed");
    if (!body->contains("device_id") || !(*body)["device_id"].is_string())
      return error_reply(400, "device_id: a text is needed");
    const auto& messages = (*body)["messages"];
    if (messages.size() > 50) return error_reply(413, "at most 50 messages per batch");

    nlohmann::json results = nlohmann::json::array();
    std::lock_guard guard(zalo->mutex);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      std::string status = "stored";
      std::string reason;
      if (std::string problem = record_problem(m); !problem.empty()) {
        status = "rejected";
        reason = problem;
      } else if (text_of(m, "content").find(kRejectMarker) != std::string::npos) {
        status = "rejected";
        reason = "nội dung bị chặn (thử nghiệm)";
      } else if (!zalo->keys.emplace(text_of(m, "source"), text_of(m, "thread_id"), text_of(m, "msg_id")).second) {
        status = "duplicate";
      }
      if (status == "stored") ++zalo->stored;
      if (status == "duplicate") ++zalo->duplicates;
      if (status == "rejected") ++zalo->rejected;

      nlohmann::json verdict = {{"status", status}};
      if (mode == "index") {
        verdict["msg_id"] = "";
        verdict["index"] = i;
      } else {
        verdict["msg_id"] = text_of(m, "msg_id");
        verdict["source"] = text_of(m, "source");
        verdict["thread_id"] = text_of(m, "thread_id");
      }
      if (!reason.empty()) verdict["reason"] = reason;
      results.push_back(verdict);

      zalo->received.push_back({{"message", m}, {"status", status}, {"reason", reason},
                                {"device_id", *device}, {"received_at", now_unix()}});
      while (zalo->received.size() > kShown) zalo->received.pop_front();
    }
    zalo->last_batch_us = steady_us();
    return json_reply({{"results", results}});
  });

  // The mode, the counts and the latest messages, newest first; with ?brief, the counts only: the
  // full form copies hundreds of messages under the lock the batch endpoint takes, so a poll of it
  // during a drain slows the drain it watches.
  http.on("GET", "/dev/zalo", [zalo](const Received& r) {
    std::lock_guard guard(zalo->mutex);
    nlohmann::json modes = nlohmann::json::array();
    for (const char* m : kModes) modes.push_back(m);
    nlohmann::json reply = {{"mode", zalo->mode},
                            {"modes", modes},
                            {"batches", zalo->batches},
                            {"stored", zalo->stored},
                            {"duplicates", zalo->duplicates},
                            {"rejected", zalo->rejected},
                            {"first_batch_us", zalo->first_batch_us},
                            {"last_batch_us", zalo->last_batch_us}};
    if (r.has_param("brief")) return json_reply(reply);
    nlohmann::json received = nlohmann::json::array();
    for (auto it = zalo->received.rbegin(); it != zalo->received.rend(); ++it) received.push_back(*it);
    reply["received"] = std::move(received);
    return json_reply(reply);
  });

  // {"mode": one of the modes}: how the batch endpoint answers from now on.
  http.on("POST", "/dev/zalo/mode", [zalo](const Received& r) {
    auto body = json_body(r);
    std::string mode = body && body->contains("mode") && (*body)["mode"].is_string() ? (*body)["mode"].get<std::string>() : "";
    if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) return error_reply(400, "mode: unknown choice");
    std::lock_guard guard(zalo->mutex);
    zalo->mode = mode;
    return json_reply({{"mode", mode}});
  });

  // Forgets what arrived (the duplicate check starts afresh).
  http.on("POST", "/dev/zalo/clear", [zalo](const Received&) {
    std::lock_guard guard(zalo->mutex);
    zalo->keys.clear();
    zalo->received.clear();
    zalo->batches = zalo->stored = zalo->duplicates = zalo->rejected = 0;
    zalo->first_batch_us = zalo->last_batch_us = 0;
    return json_reply(nlohmann::json::object());
  });

  dev.add_panel("zalo.html");
}

}  // namespace

OMBRIX_DEV_AREA("zalo", 40, install);

}  // namespace ombrix::devservice
