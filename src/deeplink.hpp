#pragma once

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

}  // namespace ombrix::deeplink
