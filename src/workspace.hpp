#pragma once

#include <optional>
#include <string>

namespace ombrix::workspace {

// Name of the assistant's workspace folder inside the folder the user picked.
inline constexpr const char* kFolderName = "OmbrixPA-Workspace";
// Keychain item holding the workspace folder's canonical path.
inline constexpr const char* kKeychainItem = "agent_workspace";

// The stored workspace folder, exactly as stored; nothing when unset, empty or only whitespace.
std::optional<std::string> get();

}  // namespace ombrix::workspace
