#pragma once

#include "app.hpp"
#include "result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::workspace {

// Name of the assistant's workspace folder inside the folder the user picked.
inline constexpr const char* kFolderName = "OmbrixPA-Workspace";
// Keychain item holding the workspace folder's canonical path.
inline constexpr const char* kKeychainItem = "agent_workspace";
// Label of the grant that lets every tool write inside the workspace.
inline constexpr const char* kGrantLabel = "Thư mục làm việc của trợ lý";

// The stored workspace folder, exactly as stored; nothing when unset, empty or only whitespace.
std::optional<std::string> get();

// Makes base/"OmbrixPA-Workspace", stores it as the workspace and registers its grant; the old
// workspace's grants are dropped only once the new folder is stored, so a failed store loses
// nothing. Returns the folder (canonical when that worked), or nothing after a logged failure.
std::optional<std::string> set(std::string_view base);

// Where the default workspace goes (the documents folder, else the home folder), and how the
// user is told about it. The shell passes the platform's; tests pass their own.
struct DefaultSeed {
  std::function<Result<std::string>()> base_dir;
  std::function<Status(std::string_view title, std::string_view body)> notify;
};
// Seeds a default workspace when none is set, and tells the user where it is.
void ensure_default(const DefaultSeed& seed);

// The folder a default workspace goes into: the documents folder, else the home folder.
Result<std::string> default_base();

// The setup step's seeding: default_base() and the application's notifications.
void ensure_default(platform::App& app);

}  // namespace ombrix::workspace
