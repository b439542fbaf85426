#include "e2e/dev_client.hpp"

#include <httplib.h>

#include <stdexcept>

namespace ombrix::e2e {
namespace {

nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

}  // namespace

DevClient::DevClient(int port, const std::string& ca_file)
    : client_(std::make_unique<httplib::SSLClient>("localhost", port)) {
  client_->set_ca_cert_path(ca_file.c_str());
  client_->enable_server_certificate_verification(true);
  client_->set_connection_timeout(10);
  client_->set_read_timeout(30);
}

DevClient::~DevClient() = default;

DevClient::Answer DevClient::get(const std::string& path) {
  auto res = client_->Get(path.c_str());
  if (!res) throw std::runtime_error("GET " + path + ": " + httplib::to_string(res.error()));
  return {res->status, parse(res->body)};
}

DevClient::Answer DevClient::post(const std::string& path, const nlohmann::json& body) {
  auto res = client_->Post(path.c_str(), body.dump(), "application/json");
  if (!res) throw std::runtime_error("POST " + path + ": " + httplib::to_string(res.error()));
  return {res->status, parse(res->body)};
}

std::int64_t DevClient::notify(const std::string& title, const std::string& body) {
  auto a = post("/dev/notify", {{"title", title}, {"body", body}});
  if (a.status != 200) throw std::runtime_error("/dev/notify answered " + std::to_string(a.status));
  return a.body["id"].get<std::int64_t>();
}

std::string DevClient::send_directive(const std::string& tool, const std::string& args, const std::string& tamper) {
  auto a = post("/dev/relay/directive", {{"tool", tool}, {"args", args}, {"tamper", tamper}});
  if (a.status != 200) throw std::runtime_error("/dev/relay/directive answered " + std::to_string(a.status) + ": " + a.body.dump());
  return a.body["call_id"].get<std::string>();
}

std::optional<nlohmann::json> DevClient::wait_for_result(const std::string& call_id, std::chrono::milliseconds limit) {
  return poll<nlohmann::json>(limit, [&]() -> std::optional<nlohmann::json> {
    const auto relay = get("/dev/relay").body;
    for (const auto& call : relay["calls"])
      if (call["call_id"] == call_id && !call["result"].is_null()) return call;
    return std::nullopt;
  });
}

std::optional<nlohmann::json> DevClient::wait_for_device(std::chrono::milliseconds limit) {
  return poll<nlohmann::json>(limit, [&]() -> std::optional<nlohmann::json> {
    auto devices = get("/dev/session").body["devices"];
    if (devices.is_array() && !devices.empty()) return devices[0];
    return std::nullopt;
  });
}

std::optional<Seen> DevClient::wait_for_request(const std::function<bool(const Seen&)>& match,
                                                std::chrono::milliseconds limit) {
  return poll<Seen>(limit, [&]() -> std::optional<Seen> {
    const auto seen = get("/dev/requests").body;
    for (const auto& r : seen) {
      Seen s{r["seq"].get<std::uint64_t>(), r["method"], r["path"], r["target"], r["user_agent"]};
      if (match(s)) return s;
    }
    return std::nullopt;
  });
}

}  // namespace ombrix::e2e
