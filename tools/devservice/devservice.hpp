#pragma once

// The local development service: a stand-in of the hosted service on this machine.
//
// It is made of areas (areas/*.cpp). Each area registers itself with OMBRIX_DEV_AREA and, when the
// service starts, adds its routes (the service's own API and its /dev/... control routes) and
// its panels of the dashboard page (panels/*.html). Areas share the HTTPS server, the session
// rules and the event streams through DevService; what is an area's own lives in its file.

#include "kit/directive_maker.hpp"
#include "kit/event_stream.hpp"
#include "kit/https_service.hpp"
#include "kit/session_rules.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::devservice {

using servicekit::Received;
using servicekit::Reply;

struct Options {
  int port = 47443;           // 0: any free port
  std::string host = "127.0.0.1";
  std::string cert_file;      // PEM certificate for localhost
  std::string key_file;       // its private key
  std::string directive_key;  // PEM Ed25519 key that signs directives
  std::string panels_dir;     // the dashboard's fragments
  std::chrono::milliseconds keep_alive{15000};
  // Updates: the key that signs the archives (PEM and key-id file, as scripts/dev-keys makes
  // them), the program whose folder is offered, and the version it runs.
  std::string updater_key;
  std::string updater_key_id;
  std::string update_program;
  std::string program_version;
};

// Defaults of the dev build: .dev/ of the source tree and panels/ beside this file.
Options default_options();

class DevService {
 public:
  // Starts serving; throws servicekit::PortInUse or std::runtime_error.
  explicit DevService(Options options);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  const Options& options() const { return options_; }
  int port() const { return http_.port(); }
  std::string origin() const { return "https://localhost:" + std::to_string(port()); }

  servicekit::HttpsService& http() { return http_; }
  servicekit::SessionRules& session() { return session_; }
  servicekit::EventStreams& streams() { return streams_; }
  servicekit::DirectiveMaker& directives() { return directives_; }

  // Adds a fragment of panels_dir to the dashboard page, in the order the areas add them.
  void add_panel(const std::string& file);
  // The whole dashboard page, read afresh from panels_dir (edit a panel, reload the page).
  std::string dashboard_page() const;

  void stop() { http_.stop(); }

 private:
  Options options_;
  servicekit::HttpsService http_;
  servicekit::SessionRules session_{true};
  servicekit::EventStreams streams_;
  servicekit::DirectiveMaker directives_;
  mutable std::mutex mutex_;
  std::vector<std::string> panels_;
};

// Helpers for the handlers of the areas.
std::int64_t now_unix();
// The request body as a JSON object, or nothing (never throws, never echoes the body).
std::optional<nlohmann::json> json_body(const Received& r);
Reply json_reply(const nlohmann::json& value, int status = 200);
Reply error_reply(int status, const std::string& message);

// One area of the service. `order` places its panels on the page (lower first).
struct Area {
  const char* name;
  int order;
  void (*install)(DevService&);
};

// Registers an area at start-up (used through OMBRIX_DEV_AREA).
struct AreaRegistrar {
  explicit AreaRegistrar(Area area);
};
std::vector<Area> areas();  // sorted by order

#define OMBRIX_DEV_AREA(name, order, install) \
  static const ::ombrix::devservice::AreaRegistrar ombrix_dev_area_registrar_{{name, order, install}}

}  // namespace ombrix::devservice
