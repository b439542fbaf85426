#pragma once

#include "app.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::deeplink {

// The service page that an "ombrix://" link names: the service origin, "/", the link's host,
// its path and, when it has a query (even an empty one), "?" and the query. User, password, port
// and fragment are dropped. Nothing when the text is not an ombrix link or the page would not be
// on the service origin.
std::optional<std::string> target_url(std::string_view link, std::string_view service_origin);

// The same against the configured service origin.
std::optional<std::string> target_url(std::string_view link);

// The name of the event that delivers links opened while the program runs.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The URLs of a deep-link event: its payload must be a JSON array of strings that each parse as
// a URL; nothing otherwise (the whole event is dropped).
std::optional<std::vector<std::string>> urls_from_event(const nlohmann::json& payload);

// Opens an "ombrix://" link: loads its service page in the main window and shows the window.
// Anything else is logged and ignored. Callable from any thread; links are handled in the order
// of the calls.
void open_in_app(const platform::AppHandle& app, std::string_view url);

// Installs the listener of the deep-link event, then opens the URLs that launched the program,
// in order. Main thread (the setup step).
void setup(const platform::AppHandle& app);

}  // namespace ombrix::deeplink
