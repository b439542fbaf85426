#include "access.hpp"

#include "embedded_pages.hpp"
#include "url.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace ombrix::config {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kCorePrefix = "core:";

bool origin_matches(const CommandGrant& grant, const CallerOrigin& origin) {
  switch (grant.origin) {
    case OriginContext::Local:
      return origin.local;
  }
  return false;
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const LabelPattern& p) { return p.matches(label); });
}

Error not_allowed(std::string_view key) {
  return Error{"Command " + std::string(key) + " not allowed by ACL"};
}

Error command_not_found(std::string_view name) {
  return Error{"Command " + std::string(name) + " not found"};
}

// Expands one group into the permissions it reaches, as (manifest key, permission) pairs.
class GroupExpander {
 public:
  explicit GroupExpander(const ManifestTable& manifests) : manifests_(manifests) {}

  // `reference` is "<manifest key>:<group identifier>".
  Status expand_reference(std::string_view reference) {
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos)
      return Error{"group reference \"" + std::string(reference) + "\" names no manifest"};
    return expand_group(reference.substr(0, colon), reference.substr(colon + 1));
  }

  const std::vector<std::pair<std::string, const PermissionEntry*>>& reached() const {
    return reached_;
  }

 private:
  Status expand_group(std::string_view manifest_key, std::string_view group_id) {
    auto m = manifests_.find(manifest_key);
    if (m == manifests_.end())
      return Error{"no manifest \"" + std::string(manifest_key) + "\""};
    const PermissionGroup* group = nullptr;
    if (group_id == "default" && m->second.default_group) {
      group = &*m->second.default_group;
    } else if (auto g = m->second.named_groups.find(group_id); g != m->second.named_groups.end()) {
      group = &g->second;
    }
    if (group == nullptr)
      return Error{"manifest \"" + std::string(manifest_key) + "\" has no group \"" +
                   std::string(group_id) + "\""};
    // A group that reaches itself again adds nothing new.
    if (!seen_groups_.emplace(std::string(manifest_key), std::string(group_id)).second) return {};

    for (const std::string& member : group->members) {
      if (member.find(':') != std::string::npos) {
        if (Status s = expand_reference(member); !s) return s;
      } else if (auto p = m->second.permissions.find(member); p != m->second.permissions.end()) {
        reached_.emplace_back(m->first, &p->second);
      } else if (m->second.named_groups.count(member) != 0) {
        if (Status s = expand_group(manifest_key, member); !s) return s;
      } else {
        return Error{"group \"" + std::string(manifest_key) + ":" + std::string(group_id) +
                     "\" names \"" + member + "\", which the manifest does not hold"};
      }
    }
    return {};
  }

  const ManifestTable& manifests_;
  std::set<std::pair<std::string, std::string>> seen_groups_;
  std::vector<std::pair<std::string, const PermissionEntry*>> reached_;
};

// Key -> windows that get it; std::set keeps one per window, in label byte order.
using KeyWindows = std::map<std::string, std::set<std::string>, std::less<>>;

Result<GrantTable> to_grants(const KeyWindows& table) {
  GrantTable out;
  for (const auto& [key, windows] : table) {
    std::vector<CommandGrant> grants;
    for (const std::string& window : windows) {
      auto pattern = LabelPattern::compile(window);
      if (!pattern) return Error{pattern.error()};
      CommandGrant g;
      g.windows.push_back(std::move(*pattern));
      grants.push_back(std::move(g));
    }
    out.emplace(key, std::move(grants));
  }
  return out;
}

}  // namespace

bool is_local_page(std::string_view page_url) {
  if (page_url.empty()) return false;
  auto url = Url::parse(page_url);
  if (!url) return false;
  if (url->scheme == kLocalScheme && url->host == "localhost") return true;
  return url->scheme == kConsentScheme || url->scheme == kZaloScheme;
}

CallerOrigin classify_page(std::string_view page_url) {
  return CallerOrigin{is_local_page(page_url), std::string(page_url)};
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string_view module = manifest_key;
  if (module.substr(0, kCorePrefix.size()) == kCorePrefix) module.remove_prefix(kCorePrefix.size());
  std::string key(kPluginPrefix);
  key += module;
  key += '|';
  key += command;
  return key;
}

AccessAuthority::AccessAuthority(ManifestTable manifests, ResolvedGrants resolved)
    : manifests_(std::move(manifests)),
      allowed_(std::move(resolved.allowed_commands)),
      denied_(std::move(resolved.denied_commands)),
      command_scopes_(std::move(resolved.command_scopes)),
      global_scopes_(std::move(resolved.global_scopes)),
      has_app_manifest_(resolved.has_app_manifest) {}

std::optional<std::vector<CommandGrant>> AccessAuthority::resolve_access(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const CallerOrigin& origin) const {
  if (auto d = denied_.find(key); d != denied_.end()) {
    for (const CommandGrant& g : d->second)
      if (origin_matches(g, origin)) return std::nullopt;
  }
  auto a = allowed_.find(key);
  if (a == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const CommandGrant& g : a->second) {
    if (!origin_matches(g, origin)) continue;
    if (any_matches(g.webviews, webview_label) || any_matches(g.windows, window_label))
      kept.push_back(g);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

Result<Admission> AccessAuthority::check(std::string_view key, std::string_view window_label,
                                         std::string_view page_url,
                                         std::optional<std::string_view> webview_label) const {
  const CallerOrigin origin = classify_page(page_url);
  const std::string_view webview = webview_label.value_or(window_label);

  if (key.substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    auto grants = resolve_access(key, window_label, webview, origin);
    if (!grants) return not_allowed(key);
    std::string_view rest = key.substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    Admission a;
    a.target = Admission::Target::Framework;
    a.module = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) a.command = std::string(rest.substr(bar + 1));
    a.grants = std::move(*grants);
    return a;
  }

  Admission a;
  a.target = Admission::Target::Application;
  a.command = std::string(key);
  if (origin.local && !has_app_manifest_) return a;
  auto grants = resolve_access(key, window_label, webview, origin);
  if (!grants) return not_allowed(key);
  a.grants = std::move(*grants);
  return a;
}

Result<Admission> AccessAuthority::authorize(std::string_view key, std::string_view window_label,
                                             std::string_view page_url,
                                             const CommandCatalog& catalog,
                                             std::optional<std::string_view> webview_label) const {
  auto admitted = check(key, window_label, page_url, webview_label);
  if (!admitted) return admitted;
  const Admission& a = *admitted;
  if (a.target == Admission::Target::Framework) {
    auto module = catalog.modules.find(a.module);
    if (module == catalog.modules.end()) return Error{"plugin " + a.module + " not found"};
    const auto& commands = module->second;
    if (std::find(commands.begin(), commands.end(), a.command) == commands.end())
      return command_not_found(a.command);
  } else {
    const auto& commands = catalog.app_commands;
    if (std::find(commands.begin(), commands.end(), a.command) == commands.end())
      return command_not_found(a.command);
  }
  return admitted;
}

bool AccessAuthority::app_command_allowed(std::string_view page_url) const {
  return !has_app_manifest_ && is_local_page(page_url);
}

Result<ResolvedGrants> derive_grants(
    const ManifestTable& manifests,
    const std::map<std::string, std::vector<std::string>, std::less<>>& capabilities) {
  KeyWindows allowed;
  KeyWindows denied;
  for (const auto& [window, groups] : capabilities) {
    GroupExpander expander(manifests);
    for (const std::string& group : groups)
      if (Status s = expander.expand_reference(group); !s) return Error{s.error()};
    for (const auto& [manifest_key, permission] : expander.reached()) {
      for (const std::string& c : permission->commands_allow)
        allowed[command_key(manifest_key, c)].insert(window);
      for (const std::string& c : permission->commands_deny)
        denied[command_key(manifest_key, c)].insert(window);
    }
  }
  ResolvedGrants out;
  auto allow_table = to_grants(allowed);
  if (!allow_table) return Error{allow_table.error()};
  auto deny_table = to_grants(denied);
  if (!deny_table) return Error{deny_table.error()};
  out.allowed_commands = std::move(*allow_table);
  out.denied_commands = std::move(*deny_table);
  out.has_app_manifest = false;
  return out;
}

AccessManifest builtin_access_manifest() {
  AccessManifest am;
  am.manifests = builtin_manifests();
  auto resolved = derive_grants(am.manifests, window_capabilities());
  if (!resolved) throw std::runtime_error("access grants do not resolve: " + resolved.error());
  am.resolved = std::move(*resolved);
  return am;
}

}  // namespace ombrix::config
