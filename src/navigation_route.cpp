#include "navigation.hpp"

#include "web_guard.hpp"

#include <algorithm>

// The pure part of the navigation policy. It is also linked into the web process extension,
// which applies it to the main window's top frame before any request leaves: it depends on the
// URL parser alone.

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

}  // namespace ombrix::navigation

namespace ombrix::platform {

bool guard_allows(std::string_view url, std::string_view guard_data) {
  auto parsed = Url::parse(url);
  return parsed && navigation::classify(*parsed, guard_data) == navigation::Route::Internal;
}

}  // namespace ombrix::platform
