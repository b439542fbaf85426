#pragma once

#include "label_pattern.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::config {

// Which framework commands the pages of each window may invoke, fixed at build time, and the
// authority that decides every command a page invokes.

// A free-form scope value; objects keep their keys in byte order.
using ScopeValue = nlohmann::json;

struct PermissionEntry {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;

  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // In their given order. A member names a permission or group of the same manifest, or
  // another manifest's group as "<manifest key>:<group>".
  std::vector<std::string> members;

  friend bool operator==(const PermissionGroup&, const PermissionGroup&) = default;
};

struct ModuleManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionGroup, std::less<>> named_groups;
  std::optional<nlohmann::json> global_scope_schema;

  friend bool operator==(const ModuleManifest&, const ModuleManifest&) = default;
};

using ManifestTable = std::map<std::string, ModuleManifest, std::less<>>;

// Every grant of this program is for local pages; a grant for remote pages would need a URL
// pattern, which nothing here uses.
enum class OriginContext { Local };

struct CommandGrant {
  OriginContext origin = OriginContext::Local;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;

  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ResolvedScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct ResolvedGrants {
  GrantTable allowed_commands;
  GrantTable denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope, std::less<>> global_scopes;
  bool has_app_manifest = false;
};

struct AccessManifest {
  ManifestTable manifests;
  ResolvedGrants resolved;
};

// The page that invokes a command: local (the built-in local origin or one of the two custom
// schemes) or remote with its URL.
struct CallerOrigin {
  bool local = false;
  std::string url;
};

// Local when the URL lies on the built-in local origin (same scheme and host) or uses one of the
// custom schemes; everything else is remote, an empty or unparsable URL included.
bool is_local_page(std::string_view page_url);
CallerOrigin classify_page(std::string_view page_url);

// The key under which a framework command is invoked and granted: "plugin:<module>|<command>",
// the module being the manifest key without a leading "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

// "allow-"/"deny-" followed by the command name with every "_" as "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The commands the page bridge can actually run: the framework modules it registered (module
// name -> command names) and the application's own commands.
struct CommandCatalog {
  std::map<std::string, std::vector<std::string>, std::less<>> modules;
  std::vector<std::string> app_commands;
};

// An admitted invocation: where it goes and the grants that admitted it (copies).
struct Admission {
  enum class Target { Framework, Application };
  Target target = Target::Application;
  std::string module;   // framework commands only
  std::string command;  // command name (framework) or the bare application command
  std::vector<CommandGrant> grants;
};

class AccessAuthority {
 public:
  AccessAuthority() = default;
  AccessAuthority(ManifestTable manifests, ResolvedGrants resolved);

  // The grants of `key` that admit the caller, in list order; nothing when none does.
  std::optional<std::vector<CommandGrant>> resolve_access(std::string_view key,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallerOrigin& origin) const;

  // The access decision for one invocation, before dispatch. Fails with
  // "Command {key} not allowed by ACL" when no grant admits a framework command, or when an
  // application command comes from a remote page. The webview label defaults to the window's.
  Result<Admission> check(std::string_view key, std::string_view window_label,
                          std::string_view page_url,
                          std::optional<std::string_view> webview_label = std::nullopt) const;

  // check(), then whether something can run the command: "plugin {module} not found",
  // "Command {name} not found" (framework) or "Command {key} not found" (application).
  Result<Admission> authorize(std::string_view key, std::string_view window_label,
                              std::string_view page_url, const CommandCatalog& catalog,
                              std::optional<std::string_view> webview_label = std::nullopt) const;

  // Whether an application command (a bare name) may pass from this page without a grant:
  // local pages only, and only while the application declares no manifest of its own.
  bool app_command_allowed(std::string_view page_url) const;

  const ManifestTable& manifests() const { return manifests_; }
  const GrantTable& allowed_commands() const { return allowed_; }
  const GrantTable& denied_commands() const { return denied_; }
  const std::map<std::uint64_t, ResolvedScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, ResolvedScope, std::less<>>& global_scopes() const {
    return global_scopes_;
  }
  bool has_app_manifest() const { return has_app_manifest_; }

 private:
  ManifestTable manifests_;
  GrantTable allowed_;
  GrantTable denied_;
  std::map<std::uint64_t, ResolvedScope> command_scopes_;
  std::map<std::string, ResolvedScope, std::less<>> global_scopes_;
  bool has_app_manifest_ = false;
};

// The seventeen module manifests of this program, expanded from their compact data.
ManifestTable builtin_manifests();

// Which permission groups each window is granted: window label -> group references
// ("<manifest key>:<group>").
std::map<std::string, std::vector<std::string>, std::less<>> window_capabilities();

// The resolved grants that the windows' groups give over `manifests`: one local grant per
// command and window, each list in window-label order. Fails on a group member that names
// nothing, or a window label that does not compile as a pattern.
Result<ResolvedGrants> derive_grants(
    const ManifestTable& manifests,
    const std::map<std::string, std::vector<std::string>, std::less<>>& capabilities);

// The whole access manifest of this program; throws when its fixed data does not hold together.
AccessManifest builtin_access_manifest();

}  // namespace ombrix::config
