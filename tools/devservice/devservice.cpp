#include "devservice.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrix::devservice {
namespace {

std::vector<Area>& registry() {
  static auto& areas = *new std::vector<Area>;
  return areas;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The page, the request log and the health check.
void install_core(DevService& dev) {
  auto& http = dev.http();
  http.on("GET", "/", [](const Received&) {
    Reply r = Reply::status_only(302);
    r.headers.emplace_back("Location", "/dashboard");
    return r;
  });
  http.on("GET", "/dashboard", [&dev](const Received&) {
    Reply page;
    try {
      page = Reply::html(dev.dashboard_page());
    } catch (const std::exception& e) {
      return error_reply(500, e.what());
    }
    // The session cookie as the real dashboard sets it: only the auth calls ever carry it.
    page.headers.emplace_back("Set-Cookie", "ombrix_rt=" + dev.session().issue_cookie() +
                                                "; Path=/api/v1/auth; Secure; HttpOnly; SameSite=Lax; Max-Age=86400");
    page.headers.emplace_back("Cache-Control", "no-store");
    return page;
  });
  // What was asked of the service: method, path, query and user agent only (bodies and headers
  // may hold secrets).
  http.on("GET", "/dev/requests", [&dev](const Received& r) {
    std::uint64_t since = 0;
    try {
      if (r.has_param("since")) since = std::stoull(r.param("since"));
    } catch (const std::exception&) {
      return error_reply(400, "since: not a number");
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& q : dev.http().requests())
      if (q.seq > since)
        list.push_back({{"seq", q.seq}, {"method", q.method}, {"path", q.path}, {"target", q.target},
                        {"user_agent", q.header("User-Agent")}});
    return json_reply(list);
  });
}

}  // namespace

AreaRegistrar::AreaRegistrar(Area area) { registry().push_back(area); }

std::vector<Area> areas() {
  std::vector<Area> out = registry();
  std::stable_sort(out.begin(), out.end(), [](const Area& a, const Area& b) { return a.order < b.order; });
  return out;
}

Options default_options() {
  Options o;
  const std::string dev = OMBRIX_DEVSERVICE_DEV_DIR;
  o.cert_file = dev + "/server.pem";
  o.key_file = dev + "/server.key";
  o.directive_key = dev + "/directive.pem";
  o.panels_dir = OMBRIX_DEVSERVICE_PANELS_DIR;
  o.updater_key = dev + "/updater.pem";
  o.updater_key_id = dev + "/updater.keyid";
  o.update_program = OMBRIX_DEVSERVICE_PROGRAM;
  o.program_version = OMBRIX_DEVSERVICE_VERSION;
  return o;
}

DevService::DevService(Options options)
    : options_(std::move(options)),
      http_({.cert_file = options_.cert_file, .key_file = options_.key_file, .host = options_.host,
             .port = options_.port, .log_limit = 5000,
             .log_body_limit = 64 * 1024}),
      streams_(http_, options_.keep_alive),
      directives_(servicekit::DirectiveMaker::from_pem_file(options_.directive_key)) {
  add_panel("page_head.html");
  install_core(*this);
  for (const Area& area : areas()) area.install(*this);
  add_panel("page_tail.html");
  // Answers last, once every area's routes are in place: starters wait for it.
  http_.on("GET", "/dev/health", [](const Received&) { return json_reply({{"ok", true}}); });
}

DevService::~DevService() { stop(); }

void DevService::add_panel(const std::string& file) {
  std::lock_guard guard(mutex_);
  panels_.push_back(file);
}

std::string DevService::dashboard_page() const {
  std::vector<std::string> files;
  {
    std::lock_guard guard(mutex_);
    files = panels_;
  }
  std::string page;
  for (const auto& f : files) page += read_file(options_.panels_dir + "/" + f);
  return page;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<nlohmann::json> json_body(const Received& r) {
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

Reply json_reply(const nlohmann::json& value, int status) {
  return Reply::json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

Reply error_reply(int status, const std::string& message) { return json_reply({{"error", message}}, status); }

}  // namespace ombrix::devservice
