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

// Pure classification of a parsed URL against the service host (lower-case, as the URL parser
// gives it).
Route classify(const Url& url, std::string_view service_host);

// The same against the configured service.
Route classify(const Url& url);

// The host of the configured service origin.
std::string service_host();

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
