#pragma once

// How much a tool call can do, and lexical path containment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix_relay_core::capability {

// Ordered lowest first; the built-in comparisons of the enumeration follow this order.
enum class Sensitivity {
  ReadOnly,
  Write,
  Execute,
  Destructive,
  ExternalSend,
  Pay,
};

// The JSON string of a level ("read_only", "write", ...).
std::string_view to_string(Sensitivity level);

// Reads one of the six strings exactly (case matters).
std::optional<Sensitivity> from_string(std::string_view text);

// Written as its string. Read from its string or from the enumeration-object form
// {"<string>": null}; anything else throws nlohmann::json::type_error, so the record that holds
// it does not read.
void to_json(nlohmann::json& j, Sensitivity level);
void from_json(const nlohmann::json& j, Sensitivity& level);

// The components of a path: "/" for the root, "." dropped, ".." removing the previous
// component but never the root. Bytes that are not UTF-8 become U+FFFD. No file-system access.
std::vector<std::string> normalize(std::string_view path);

// True when `path` is `root` or lies below it, comparing normalised components byte for byte.
// Purely lexical: callers that need the real file system canonicalise both sides first.
bool path_within(std::string_view path, std::string_view root);

}  // namespace ombrix_relay_core::capability
