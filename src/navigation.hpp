#pragma once

#include "app.hpp"
#include "url.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::navigation {

// Where a URL that the main webview is asked to open goes.
enum class Route {
  Internal,  // the webview loads it
  External,  // the system's default handler opens it
  Blocked,   // nothing opens it
};

// Sign-in pages that the service's login flow passes through and that must stay inside the
// webview so the session lands in its cookies. Exact whole-host names.
inline constexpr std::array<std::string_view, 8> kSignInHosts = {
    "accounts.google.com", "myaccount.google.com", "consent.google.com", "gds.google.com",
    "accounts.youtube.com", "appleid.apple.com",   "idmsa.apple.com",    "challenges.cloudflare.com",
};

// The origin the service's pages come from: an https host and its port. Another port or scheme
// on the same host is another site, however the host is written.
struct ServiceOrigin {
  std::string host;  // lower-case, as the URL parser gives it
  unsigned port = 443;
};

// The service origin named by `origin` ("https://host[:port]"; a path is ignored); nothing when it
// is not an https address with a host.
std::optional<ServiceOrigin> service_origin_of(std::string_view origin);

// Pure classification of a parsed URL against the service origin; with none, no address is the
// service's.
Route classify(const Url& url, const std::optional<ServiceOrigin>& service);

// The same against the configured service.
Route classify(const Url& url);

// The configured service origin as written in the settings; the main window's navigation guard
// carries it to the web process, which reads it with service_origin_of.
std::string service_origin();

const char* route_name(Route route);

// What the save panel proposes for a download the webview wants to put at `proposed_path`: the
// last component of that path when there is one and it is valid UTF-8, else "download".
std::string download_file_name(std::string_view proposed_path);

// The folder of the proposed destination, or empty when it has none.
std::string download_start_folder(std::string_view proposed_path);

// The main webview's navigation hook (top frame only): true lets the navigation go on. An
// external URL is handed to the system after the hook has answered; the page stays.
bool handle_navigation(const platform::AppHandle& app, const std::string& url);

// The main webview's new-window hook. No window is ever created: an internal URL loads in the
// main window, an external one goes to the system, a blocked one is dropped.
void handle_new_window(const platform::AppHandle& app, const std::string& url);

// Asks the system's default handler to open `url`, after the caller has returned (posted to the
// main thread); a failure is only logged.
void open_external(const platform::AppHandle& app, std::string url);

// The main webview's download hooks: the save panel picks the destination; cancelling it refuses
// the download. A failed download is logged; a finished one is silent.
void handle_download_requested(platform::App& app, const platform::DownloadRequest& request,
                               std::function<void(std::optional<std::string>)> answer);
void handle_download_finished(const std::string& url, bool failed);

// The three hooks above bound to `app`, for the main window's options.
platform::WindowHooks main_window_hooks(const platform::AppHandle& app);

}  // namespace ombrix::navigation
