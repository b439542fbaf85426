#pragma once

#include "result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::pathsafe {

// Resolves `rel` (trimmed of white space) inside the folder `root`, following the file system
// for the part that exists. Refuses absolute paths, escapes through "..", escapes through
// symbolic links and any path that passes through a symbolic link below the root; the error is
// the Vietnamese text the user sees. The result is an absolute path (bytes, not necessarily
// UTF-8); the part that does not exist yet is kept as written.
Result<std::string> resolve_within(std::string_view root, std::string_view rel);

// The canonical form of an existing path (absolute, links resolved, no "." or ".."), or nothing.
std::optional<std::string> canonical_existing(std::string_view path);

}  // namespace ombrix::pathsafe
