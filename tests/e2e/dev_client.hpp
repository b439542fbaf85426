#pragma once

// A client of the development service's /dev/... control routes, for tests that drive it from
// outside: queue notifications, send directives, read what the service has seen.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class SSLClient;
}

namespace ombrix::e2e {

using namespace std::chrono_literals;

// One request as the service logged it (no bodies, no credentials).
struct Seen {
  std::uint64_t seq = 0;
  std::string method, path, target, user_agent;
};

class DevClient {
 public:
  // The service on https://localhost:<port>, trusted through `ca_file`.
  DevClient(int port, const std::string& ca_file);
  ~DevClient();

  // A /dev/... route: the reply's status and JSON body (null when it is not JSON). Throws when
  // the service does not answer.
  struct Answer {
    int status = 0;
    nlohmann::json body;
  };
  Answer get(const std::string& path);
  Answer post(const std::string& path, const nlohmann::json& body);

  // Queues a notification; its feed id.
  std::int64_t notify(const std::string& title, const std::string& body);
  // Sends a directive to the latest device; its call id.
  std::string send_directive(const std::string& tool, const std::string& args, const std::string& tamper = "none");
  // The call with this id from /dev/relay, once a result has come back for it.
  std::optional<nlohmann::json> wait_for_result(const std::string& call_id, std::chrono::milliseconds limit);
  // The first enrolled device, once there is one.
  std::optional<nlohmann::json> wait_for_device(std::chrono::milliseconds limit);
  // The first request the service logged that `match` accepts.
  std::optional<Seen> wait_for_request(const std::function<bool(const Seen&)>& match, std::chrono::milliseconds limit);
  // Polls `probe` every 250 ms until it yields a value or `limit` has passed.
  template <typename T>
  static std::optional<T> poll(std::chrono::milliseconds limit, const std::function<std::optional<T>()>& probe);

 private:
  std::unique_ptr<httplib::SSLClient> client_;
};

template <typename T>
std::optional<T> DevClient::poll(std::chrono::milliseconds limit, const std::function<std::optional<T>()>& probe) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto v = probe()) return v;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace ombrix::e2e
