#pragma once

#include "url.hpp"

#include <array>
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

}  // namespace ombrix::navigation
