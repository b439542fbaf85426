#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::deeplink {

// The service page that an "ombrix://" link names: the service origin, "/", the link's host,
// its path and, when it has a query (even an empty one), "?" and the query. User, password, port
// and fragment are dropped. Nothing when the text is not an ombrix link or the page would not be
// on the service origin.
std::optional<std::string> target_url(std::string_view link, std::string_view service_origin);

// The same against the configured service origin.
std::optional<std::string> target_url(std::string_view link);

}  // namespace ombrix::deeplink
