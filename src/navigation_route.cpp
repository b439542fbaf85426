#include "navigation.hpp"

#include "web_guard.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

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

// The port of an https address, 443 when it names none; nothing for one out of range.
std::optional<unsigned> https_port(const Url& url) {
  if (url.port.empty()) return 443u;
  unsigned port = 0;
  const char* end = url.port.data() + url.port.size();
  auto [next, ec] = std::from_chars(url.port.data(), end, port);
  if (ec != std::errc() || next != end || port == 0 || port > 65535) return std::nullopt;
  return port;
}

bool is_service(const Url& url, const std::optional<ServiceOrigin>& service) {
  if (!service || url.scheme != "https" || url.host != service->host) return false;
  const auto port = https_port(url);
  return port && *port == service->port;
}

}  // namespace

std::optional<ServiceOrigin> service_origin_of(std::string_view origin) {
  auto url = Url::parse(origin);
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  const auto port = https_port(*url);
  if (!port) return std::nullopt;
  return ServiceOrigin{url->host, *port};
}

Route classify(const Url& url, const std::optional<ServiceOrigin>& service) {
  const std::string& scheme = url.scheme;
  if (scheme == "blob" || scheme == "about") return Route::Internal;
  if (scheme == "tel" || scheme == "mailto" || scheme == "http") return Route::External;
  if (scheme != "https") return Route::Blocked;
  if (url.host.empty()) return Route::Blocked;
  if (is_service(url, service)) {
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
  return parsed && navigation::classify(*parsed, navigation::service_origin_of(guard_data)) == navigation::Route::Internal;
}

}  // namespace ombrix::platform
