#include "navigation.hpp"

#include "settings.hpp"
#include "text.hpp"

#include <algorithm>
#include <filesystem>

namespace ombrix::navigation {
namespace {

bool is_sso_start(const Url& url) {
  constexpr std::string_view prefix = "/api/v1/auth/sso/";
  constexpr std::string_view suffix = "/start";
  const std::string_view path = url.path;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  const auto pairs = parse_form(url.query);
  return std::any_of(pairs.begin(), pairs.end(),
                     [](const auto& kv) { return kv.first == "platform" && kv.second == "desktop"; });
}

bool is_docs(const Url& url) { return url.path == "/docs" || url.path.starts_with("/docs/"); }

}  // namespace

Route classify(const Url& url, std::string_view service_host) {
  const std::string& scheme = url.scheme;
  if (scheme == "blob" || scheme == "about") return Route::Internal;
  if (scheme == "tel" || scheme == "mailto" || scheme == "http") return Route::External;
  if (scheme != "https") return Route::Blocked;
  if (url.host.empty()) return Route::Blocked;
  if (!service_host.empty() && url.host == service_host) {
    if (is_sso_start(url)) return Route::External;
    if (is_docs(url)) return Route::External;
    return Route::Internal;
  }
  if (std::find(kSignInHosts.begin(), kSignInHosts.end(), url.host) != kSignInHosts.end()) return Route::Internal;
  return Route::External;
}

std::string service_host() {
  auto origin = Url::parse(settings::service().origin);
  return origin ? origin->host : std::string();
}

Route classify(const Url& url) { return classify(url, service_host()); }

const char* route_name(Route route) {
  switch (route) {
    case Route::Internal: return "internal";
    case Route::External: return "external";
    case Route::Blocked: return "blocked";
  }
  return "?";
}

std::string download_file_name(std::string_view proposed_path) {
  const std::string name = std::filesystem::path(proposed_path).filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return "download";
  return name;
}

std::string download_start_folder(std::string_view proposed_path) {
  const std::filesystem::path p(proposed_path);
  return p.has_parent_path() ? p.parent_path().string() : std::string();
}

}  // namespace ombrix::navigation
