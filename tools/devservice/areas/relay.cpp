// The relay: the held-open directive stream, the result reports, and the panels that send
// signed directives (optionally spoiled) and list what came back.
#include "devservice.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ombrix::devservice {
namespace {

const char* const kTools[] = {"send_local_file", "write_local_file", "write_workspace_file",
                              "read_local_folder", "run_local_command", "computer_use"};

// A monotonic clock in microseconds, for how long a call took from its send to its result.
std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Relay {
  std::mutex mutex;
  std::uint64_t next_call = 1;
  std::vector<nlohmann::json> calls;  // {call_id, tool, args, tamper, audience, sent_at, result}
  nlohmann::json connections = nlohmann::json::object();  // device id -> {device_name, caps, since, open}
  std::string last_device;  // the device of the latest stream
};

void install(DevService& dev) {
  auto& http = dev.http();
  auto relay = std::make_shared<Relay>();

  http.on_raw("GET", "/api/v1/me/desktop/relay/stream", [&dev, relay](const httplib::Request& req, httplib::Response& res) {
    auto device = dev.session().device_for_bearer(req.get_header_value("Authorization"));
    if (!device) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return;
    }
    {
      std::lock_guard guard(relay->mutex);
      relay->connections[*device] = {{"device_id_param", req.get_param_value("device_id")},
                                     {"device_name", req.get_param_value("device_name")},
                                     {"caps", req.has_param("caps") ? nlohmann::json(req.get_param_value("caps")) : nlohmann::json()},
                                     {"since", now_unix()},
                                     {"open", true}};
      relay->last_device = *device;
    }
    dev.streams().serve(*device, res, [&dev, relay, id = *device] {
      // A stream that a newer one of the device replaced leaves the newer one shown as open.
      if (dev.streams().open_streams(id) > 0) return;
      std::lock_guard guard(relay->mutex);
      if (relay->connections.contains(id)) relay->connections[id]["open"] = false;
    });
  });

  http.on("POST", "/api/v1/me/desktop/relay/result", [&dev, relay](const Received& r) {
    if (!dev.session().device_for_bearer(r.header("Authorization"))) return error_reply(401, "unauthorized");
    auto body = json_body(r);
    if (!body || !body->contains("call_id") || !(*body)["call_id"].is_string())
      return error_reply(400, "call_id: a text is needed");
    const std::int64_t arrived_us = steady_us();
    nlohmann::json result = *body;
    result["received_at"] = now_unix();
    std::lock_guard guard(relay->mutex);
    auto id = (*body)["call_id"].get<std::string>();
    auto call = std::find_if(relay->calls.begin(), relay->calls.end(),
                             [&](const nlohmann::json& c) { return c["call_id"] == id; });
    if (call == relay->calls.end()) {
      relay->calls.push_back({{"call_id", id}, {"tool", nullptr}, {"tamper", nullptr}, {"result", result}});
    } else {
      (*call)["result"] = result;
      if (call->contains("sent_us")) (*call)["took_us"] = arrived_us - (*call)["sent_us"].get<std::int64_t>();
    }
    return json_reply(nlohmann::json::object());
  });

  // Sends one directive: {"tool": ..., "args": JSON text, "tamper": "none" | "bad_signature" |
  // "other_audience" | "expired" | "same_nonce", "device_id": optional}. Without a device id it
  // goes to the device of the latest stream, else to the latest enrolled device.
  http.on("POST", "/dev/relay/directive", [&dev, relay](const Received& r) {
    auto body = json_body(r);
    if (!body) return error_reply(400, "body is not a JSON object");
    auto text = [&](const char* key) {
      return body->contains(key) && (*body)[key].is_string() ? (*body)[key].get<std::string>() : std::string();
    };
    std::string tool = text("tool");
    if (tool.empty()) return error_reply(400, "tool: a name is needed");
    std::string args = text("args");
    args.erase(std::remove(args.begin(), args.end(), '\r'), args.end());
    if (args.find_first_not_of(" \t\n") == std::string::npos) args = "{}";
    if (nlohmann::json::parse(args, nullptr, false).is_discarded()) return error_reply(400, "args: not valid JSON");
    auto tamper = servicekit::tamper_from_name(text("tamper").empty() ? "none" : text("tamper"));
    if (!tamper) return error_reply(400, "tamper: unknown choice");
    std::string device = text("device_id");
    if (device.empty()) {
      std::lock_guard guard(relay->mutex);
      device = relay->last_device;
    }
    if (device.empty()) {
      auto devices = dev.session().devices();
      if (!devices.empty()) device = devices.back().id;
    }
    if (device.empty()) return error_reply(409, "no device has enrolled yet");

    ombrix_relay_core::SignedDirective directive;
    try {
      directive = dev.directives().make(tool, args, device, *tamper, now_unix());
    } catch (const std::logic_error& e) {
      return error_reply(409, e.what());
    }
    std::string call_id;
    {
      std::lock_guard guard(relay->mutex);
      call_id = "call-" + std::to_string(relay->next_call++);
      relay->calls.push_back({{"call_id", call_id},
                              {"tool", tool},
                              {"args", args},
                              {"tamper", servicekit::tamper_name(*tamper)},
                              {"device_id", device},
                              {"nonce", directive.nonce},
                              {"sent_at", now_unix()},
                              {"sent_us", steady_us()},
                              {"result", nullptr}});
    }
    dev.streams().send(device, "directive", servicekit::call_frame(call_id, directive));
    return json_reply({{"call_id", call_id},
                       {"device_id", device},
                       {"delivered_now", dev.streams().open_streams(device) > 0}});
  });

  // The stream connections, the calls sent and their results.
  http.on("GET", "/dev/relay", [&dev, relay](const Received&) {
    std::lock_guard guard(relay->mutex);
    nlohmann::json calls = nlohmann::json::array();
    for (auto it = relay->calls.rbegin(); it != relay->calls.rend(); ++it) calls.push_back(*it);
    nlohmann::json queued = nlohmann::json::object();
    for (const auto& [id, c] : relay->connections.items()) queued[id] = dev.streams().queued(id);
    nlohmann::json tools = nlohmann::json::array();
    for (const char* t : kTools) tools.push_back(t);
    return json_reply({{"connections", relay->connections}, {"queued", queued}, {"calls", calls}, {"tools", tools}});
  });

  dev.add_panel("command.html");
  dev.add_panel("relay.html");
  dev.add_panel("results.html");
}

}  // namespace

OMBRIX_DEV_AREA("relay", 20, install);

}  // namespace ombrix::devservice
