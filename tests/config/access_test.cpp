#include "access.hpp"
#include "app_context.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrix::config {
namespace {

const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    AccessManifest m = builtin_access_manifest();
    return AccessAuthority(std::move(m.manifests), std::move(m.resolved));
  }();
  return a;
}

std::set<std::string> commands_of(const ModuleManifest& m) {
  std::set<std::string> out;
  for (const auto& [id, e] : m.permissions) {
    out.insert(e.commands_allow.begin(), e.commands_allow.end());
    out.insert(e.commands_deny.begin(), e.commands_deny.end());
  }
  return out;
}

TEST(AccessManifest, ModuleCounts) {
  struct Row {
    const char* key;
    size_t commands, permissions, members;
  };
  const Row rows[] = {
      {"autostart", 3, 6, 3},     {"core", 0, 0, 9},           {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},    {"core:image", 5, 10, 5},    {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},    {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28}, {"deep-link", 4, 8, 1},
      {"dialog", 3, 10, 3},       {"notification", 16, 32, 16}, {"opener", 3, 7, 3},
      {"updater", 4, 8, 4},       {"window-state", 3, 6, 3},
  };
  const ManifestTable table = builtin_manifests();
  ASSERT_EQ(table.size(), std::size(rows));
  size_t total = 0;
  auto it = table.begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    ASSERT_EQ(it->first, row.key);  // also the byte order of the table
    const ModuleManifest& m = it->second;
    EXPECT_EQ(commands_of(m).size(), row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    ASSERT_TRUE(m.default_group);
    EXPECT_EQ(m.default_group->identifier, "default");
    EXPECT_EQ(m.default_group->description, "");
    EXPECT_EQ(m.default_group->members.size(), row.members);
    EXPECT_TRUE(m.named_groups.empty());
    EXPECT_FALSE(m.global_scope_schema);
    total += m.permissions.size();
    ++it;
  }
  EXPECT_EQ(total, 403u);
}

TEST(AccessManifest, PermissionsFollowTheIdentifierRule) {
  const std::set<std::string> exceptions = {"dialog/allow-ask", "dialog/allow-confirm",
                                            "dialog/deny-ask", "dialog/deny-confirm",
                                            "opener/allow-default-urls"};
  for (const auto& [key, m] : builtin_manifests()) {
    for (const auto& [id, e] : m.permissions) {
      SCOPED_TRACE(key + "/" + id);
      EXPECT_EQ(e.identifier, id);
      EXPECT_EQ(id.find('_'), std::string::npos);
      EXPECT_FALSE(e.version);
      EXPECT_FALSE(e.description);
      EXPECT_FALSE(e.scope_deny);
      EXPECT_FALSE(e.platforms);
      if (exceptions.count(key + "/" + id)) continue;
      EXPECT_FALSE(e.scope_allow);
      if (id.starts_with("allow-")) {
        ASSERT_EQ(e.commands_allow.size(), 1u);
        EXPECT_TRUE(e.commands_deny.empty());
        EXPECT_EQ(allow_identifier(e.commands_allow[0]), id);
        EXPECT_TRUE(m.permissions.count(deny_identifier(e.commands_allow[0])));
      } else {
        ASSERT_TRUE(id.starts_with("deny-"));
        ASSERT_EQ(e.commands_deny.size(), 1u);
        EXPECT_TRUE(e.commands_allow.empty());
        EXPECT_EQ(deny_identifier(e.commands_deny[0]), id);
      }
    }
  }
  // The command name keeps its underscores; only the identifiers use hyphens.
  const ManifestTable table = builtin_manifests();
  const auto& window = table.at("core:window").permissions;
  ASSERT_TRUE(window.count("allow-set-visible-on-all-workspaces"));
  EXPECT_EQ(window.at("allow-set-visible-on-all-workspaces").commands_allow,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_FALSE(table.at("core:event").permissions.count("allow-emit_to"));
  EXPECT_FALSE(table.at("core:app").permissions.count("app_hide"));
  EXPECT_FALSE(window.count("allow-internal-toggle-devtools"));
}

TEST(AccessManifest, WalkingOrderOfPermissionsAndGroups) {
  const ManifestTable table = builtin_manifests();
  auto nth_permission = [&](const char* key, size_t n) {
    auto it = table.at(key).permissions.begin();
    std::advance(it, n);
    return it->first;
  };
  auto last_permission = [&](const char* key) { return table.at(key).permissions.rbegin()->first; };
  EXPECT_EQ(nth_permission("core:app", 0), "allow-app-hide");
  EXPECT_EQ(nth_permission("core:app", 14), "allow-version");
  EXPECT_EQ(nth_permission("core:app", 15), "deny-app-hide");
  EXPECT_EQ(nth_permission("core:app", 5), "allow-framework-version");
  EXPECT_EQ(last_permission("core:app"), "deny-version");
  EXPECT_EQ(nth_permission("core:tray", 11), "allow-set-visible");
  EXPECT_EQ(nth_permission("core:tray", 12), "deny-get-by-id");
  EXPECT_EQ(nth_permission("core:window", 0), "allow-activity-name");
  EXPECT_EQ(nth_permission("core:window", 8), "allow-get-all-windows");
  EXPECT_EQ(last_permission("core:window"), "deny-unminimize");
  EXPECT_EQ(nth_permission("core:menu", 0), "allow-append");
  EXPECT_EQ(last_permission("core:menu"), "deny-text");

  struct Group {
    const char* key;
    const char* first;
    const char* last;
  };
  const Group groups[] = {
      {"core", "core:path:default", "core:tray:default"},
      {"core:app", "allow-version", "allow-supports-multiple-windows"},
      {"core:event", "allow-listen", "allow-emit-to"},
      {"core:image", "allow-new", "allow-size"},
      {"core:menu", "allow-new", "allow-set-icon"},
      {"core:path", "allow-resolve-directory", "allow-is-absolute"},
      {"core:tray", "allow-new", "allow-set-show-menu-on-left-click"},
      {"core:webview", "allow-get-all-webviews", "allow-internal-toggle-devtools"},
      {"core:window", "allow-get-all-windows", "allow-internal-toggle-maximize"},
      {"autostart", "allow-enable", "allow-is-enabled"},
      {"notification", "allow-is-permission-granted", "allow-permission-state"},
      {"opener", "allow-open-url", "allow-default-urls"},
      {"updater", "allow-check", "allow-download-and-install"},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.key);
    const auto& members = table.at(g.key).default_group->members;
    EXPECT_EQ(members.front(), g.first);
    EXPECT_EQ(members.back(), g.last);
  }
  EXPECT_EQ(table.at("core:resources").default_group->members,
            std::vector<std::string>{"allow-close"});
}

TEST(AccessManifest, EveryGroupMemberNamesAnEntryOfItsOwnManifest) {
  const ManifestTable table = builtin_manifests();
  for (const auto& [key, m] : table) {
    for (const std::string& member : m.default_group->members) {
      SCOPED_TRACE(key + " member " + member);
      if (key == "core") {
        // The core group names the default groups of the nine core modules.
        ASSERT_TRUE(member.starts_with("core:") && member.ends_with(":default"));
        const std::string target = member.substr(0, member.size() - std::string(":default").size());
        ASSERT_TRUE(table.count(target));
        EXPECT_TRUE(table.at(target).default_group);
        continue;
      }
      EXPECT_TRUE(m.permissions.count(member));
      EXPECT_TRUE(member.starts_with("allow-"));
    }
    std::set<std::string> unique(m.default_group->members.begin(), m.default_group->members.end());
    EXPECT_EQ(unique.size(), m.default_group->members.size()) << key;
  }
}

TEST(AccessManifest, DialogAndOpenerExceptions) {
  const ManifestTable table = builtin_manifests();
  const ModuleManifest& dialog = table.at("dialog");
  std::vector<std::string> allow_message, deny_message;
  for (const auto& [id, e] : dialog.permissions) {
    for (const auto& c : e.commands_allow) {
      EXPECT_NE(c, "ask");
      EXPECT_NE(c, "confirm");
      if (c == "message") allow_message.push_back(id);
    }
    for (const auto& c : e.commands_deny)
      if (c == "message") deny_message.push_back(id);
  }
  EXPECT_EQ(allow_message, (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message"}));
  EXPECT_EQ(deny_message, (std::vector<std::string>{"deny-ask", "deny-confirm", "deny-message"}));
  EXPECT_EQ(dialog.default_group->members,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));

  const ModuleManifest& opener = table.at("opener");
  std::vector<std::string> ids;
  for (const auto& [id, e] : opener.permissions) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                           "allow-reveal-item-in-dir", "deny-open-path",
                                           "deny-open-url", "deny-reveal-item-in-dir"}));
  const PermissionEntry& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  EXPECT_FALSE(urls.scope_deny);
  ASSERT_TRUE(urls.scope_allow);
  const std::vector<ScopeValue> expected = {
      ScopeValue::object({{"url", "mailto:*"}}), ScopeValue::object({{"url", "tel:*"}}),
      ScopeValue::object({{"url", "http://*"}}), ScopeValue::object({{"url", "https://*"}})};
  EXPECT_EQ(*urls.scope_allow, expected);
  for (const auto& v : *urls.scope_allow) EXPECT_EQ(v.size(), 1u);
}

// The commands each module grants, written out independently of the manifests.
struct ExpectedModule {
  const char* module;
  bool main_only;
  std::vector<const char*> commands;
};

const std::vector<ExpectedModule>& expected_grants() {
  static const std::vector<ExpectedModule> e = {
      {"app", false,
       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"}},
      {"deep-link", true, {"get_current"}},
      {"event", false, {"emit", "emit_to", "listen", "unlisten"}},
      {"image", false, {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", false,
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"notification", true,
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"path", false,
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", false, {"close"}},
      {"tray", false,
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", false,
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", false,
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return e;
}

TEST(ResolvedGrants, DerivedGrantsEqualTheFixedKeyList) {
  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& m : expected_grants())
    for (const char* c : m.commands)
      expected[std::string("plugin:") + m.module + "|" + c] =
          m.main_only ? std::vector<std::string>{"main"}
                      : std::vector<std::string>{"consent", "main", "zalo-login"};

  const AccessManifest am = builtin_access_manifest();
  std::map<std::string, std::vector<std::string>> derived;
  size_t grants = 0, triple = 0, single = 0;
  for (const auto& [key, list] : am.resolved.allowed_commands) {
    ASSERT_FALSE(list.empty()) << key;
    for (const CommandGrant& g : list) {
      EXPECT_EQ(g.origin, OriginContext::Local);
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id);
      derived[key].push_back(g.windows[0].text());
    }
    grants += list.size();
    (list.size() == 3 ? triple : single) += 1;
  }
  EXPECT_EQ(derived, expected);
  EXPECT_EQ(am.resolved.allowed_commands.size(), 109u);
  EXPECT_EQ(grants, 293u);
  EXPECT_EQ(triple, 92u);
  EXPECT_EQ(single, 17u);
  EXPECT_EQ(am.resolved.allowed_commands.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(am.resolved.allowed_commands.rbegin()->first, "plugin:window|title");
  EXPECT_TRUE(am.resolved.denied_commands.empty());
  EXPECT_TRUE(am.resolved.command_scopes.empty());
  EXPECT_TRUE(am.resolved.global_scopes.empty());
  EXPECT_FALSE(am.resolved.has_app_manifest);
}

TEST(ResolvedGrants, DerivationDeduplicatesAndRefusesDanglingMembers) {
  // Two groups reaching the same command, one of them twice, and a group reached twice.
  ManifestTable t;
  ModuleManifest a;
  for (const char* c : {"one", "two"}) {
    a.permissions[allow_identifier(c)] = PermissionEntry{.identifier = allow_identifier(c),
                                                         .commands_allow = {c}};
  }
  a.default_group = PermissionGroup{"default", "", {"allow-one", "allow-one", "wide"}};
  a.named_groups["wide"] = PermissionGroup{"wide", "", {"allow-one", "allow-two"}};
  t["core:a"] = a;
  ModuleManifest core;
  core.default_group = PermissionGroup{"default", "", {"core:a:default", "core:a:wide"}};
  t["core"] = core;

  auto r = derive_grants(t, {{"w", {"core:default", "core:a:default"}}, {"v", {"core:a:wide"}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->allowed_commands.size(), 2u);
  const auto& one = r->allowed_commands.at("plugin:a|one");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].windows[0].text(), "v");
  EXPECT_EQ(one[1].windows[0].text(), "w");

  t["core"].default_group->members.push_back("allow-nothing");
  auto dangling = derive_grants(t, {{"w", {"core:default"}}});
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().find("allow-nothing"), std::string::npos);
  EXPECT_FALSE(derive_grants(t, {{"w", {"core:missing:default"}}}));
  EXPECT_FALSE(derive_grants(builtin_manifests(), {{"w[", {"core:default"}}}));
}

TEST(LabelPattern, CompileAndMatch) {
  struct Row {
    const char* pattern;
    bool compiles;
  };
  for (const Row& r : {Row{"main", true}, Row{"zalo-*", true}, Row{"[abc]x", true},
                       Row{"[]]", true}, Row{"[!]a]", true}, Row{"[[:alpha:]]", true},
                       Row{"a]", true}, Row{"[abc", false}, Row{"main[", false},
                       Row{"[]", false}, Row{"[[:alpha:]", false}, Row{"x[!", false}}) {
    EXPECT_EQ(LabelPattern::compile(r.pattern).ok(), r.compiles) << r.pattern;
  }

  struct Match {
    const char* pattern;
    std::string_view label;
    bool matches;
  };
  const Match matches[] = {
      {"main", "main", true},          {"main", "Main", false},
      {"main", "main2", false},        {"main", "mai", false},
      {"main", "", false},             {"main", std::string_view("main\0x", 6), false},
      {"zalo-*", "zalo-login", true},  {"zalo-*", "xzalo-login", false},
      {"a\\*", "a\\bc", true},         {"a\\*", "a*", false},
      {"[cm]*", "consent", true},      {"consent", "consent ", false},
  };
  for (const Match& m : matches) {
    auto p = LabelPattern::compile(m.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(m.label), m.matches) << m.pattern << " vs " << m.label;
  }
}

TEST(AccessAuthority, ClassifiesPages) {
  struct Row {
    const char* url;
    bool local;
  };
  const Row rows[] = {
      {"ombrixapp://localhost/index.html", true},
      {"ombrixapp://localhost", true},
      {"ombrixapp://localhost:8080/x", true},
      {"ombrixconsent://localhost/", true},
      {"ombrixzalo://localhost/", true},
      {"OmbrixZalo://localhost/", true},
      {"ombrixapp://example.com/", false},
      {"ombrixappx://localhost/", false},
      {"https://localhost/", false},
      {"https://app.ombrix.test/dashboard", false},
      {"http://127.0.0.1:8443/dashboard", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_local_page(r.url), r.local) << r.url;
  EXPECT_TRUE(authority().app_command_allowed("ombrixconsent://localhost/"));
  EXPECT_FALSE(authority().app_command_allowed("https://app.ombrix.test/dashboard"));
  EXPECT_FALSE(authority().app_command_allowed(""));
}

constexpr const char* kDashboard = "https://app.ombrix.test/dashboard";
constexpr const char* kConsent = "ombrixconsent://localhost/";
constexpr const char* kZalo = "ombrixzalo://localhost/";
constexpr const char* kLocal = "ombrixapp://localhost/index.html";

TEST(AccessAuthority, GateDecisions) {
  struct Row {
    const char* key;
    const char* window;
    const char* url;
    const char* error;  // nullptr: admitted
  };
  const Row rows[] = {
      // Framework commands of the core default groups: local pages of the three windows.
      {"plugin:window|title", "consent", kConsent, nullptr},
      {"plugin:window|title", "zalo-login", kZalo, nullptr},
      {"plugin:window|title", "main", kLocal, nullptr},
      {"plugin:window|title", "main", kDashboard, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "consent", "", "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "Main", kLocal, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "main2", kLocal, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "other", kLocal, "Command plugin:window|title not allowed by ACL"},
      {"plugin:core:window|title", "consent", kConsent,
       "Command plugin:core:window|title not allowed by ACL"},
      {"plugin:window|TITLE", "consent", kConsent, "Command plugin:window|TITLE not allowed by ACL"},
      {"plugin:Window|title", "consent", kConsent, "Command plugin:Window|title not allowed by ACL"},
      {"plugin:event|emit-to", "consent", kConsent, "Command plugin:event|emit-to not allowed by ACL"},
      {"plugin:window|internal_toggle_maximize", "zalo-login", kZalo, nullptr},
      {"plugin:window|toggle_maximize", "zalo-login", kZalo,
       "Command plugin:window|toggle_maximize not allowed by ACL"},
      {"plugin:window|close", "consent", kConsent, "Command plugin:window|close not allowed by ACL"},
      {"plugin:resources|close", "consent", kConsent, nullptr},
      {"plugin:webview|webview_size", "consent", kConsent, nullptr},
      {"plugin:webview|print", "consent", kConsent, "Command plugin:webview|print not allowed by ACL"},
      {"plugin:app|app_hide", "main", kLocal, "Command plugin:app|app_hide not allowed by ACL"},
      // Deep-link and notification commands: local pages of main only.
      {"plugin:notification|notify", "main", kLocal, nullptr},
      {"plugin:notification|notify", "consent", kConsent,
       "Command plugin:notification|notify not allowed by ACL"},
      {"plugin:notification|notify", "main", kDashboard,
       "Command plugin:notification|notify not allowed by ACL"},
      {"plugin:deep-link|get_current", "main", kLocal, nullptr},
      {"plugin:deep-link|get_current", "zalo-login", kZalo,
       "Command plugin:deep-link|get_current not allowed by ACL"},
      {"plugin:deep-link|register", "main", kLocal,
       "Command plugin:deep-link|register not allowed by ACL"},
      // Plugins no window is granted, and modules that have no manifest.
      {"plugin:dialog|message", "main", kLocal, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:dialog|confirm", "consent", kConsent,
       "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:opener|open_url", "main", kLocal, "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:shell|execute", "consent", kConsent, "Command plugin:shell|execute not allowed by ACL"},
      // Application commands: any local page, never the hosted dashboard.
      {"zalo_watch_state", "zalo-login", kZalo, nullptr},
      {"consent_payload", "consent", kConsent, nullptr},
      {"zalo_watch_state", "main", kDashboard, "Command zalo_watch_state not allowed by ACL"},
      {"consent_respond", "consent", "https://evil.test/", "Command consent_respond not allowed by ACL"},
      {"consent_respond", "consent", "", "Command consent_respond not allowed by ACL"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " from " + r.window + " at " + r.url);
    auto decision = authority().check(r.key, r.window, r.url);
    if (r.error == nullptr) {
      EXPECT_TRUE(decision) << decision.error();
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), r.error);
    }
  }
}

TEST(AccessAuthority, AdmissionCarriesRouteAndMatchingGrants) {
  auto framework = authority().check("plugin:window|title", "zalo-login", kZalo);
  ASSERT_TRUE(framework);
  EXPECT_EQ(framework->target, Admission::Target::Framework);
  EXPECT_EQ(framework->module, "window");
  EXPECT_EQ(framework->command, "title");
  ASSERT_EQ(framework->grants.size(), 1u);
  EXPECT_EQ(framework->grants[0].windows[0].text(), "zalo-login");

  auto app = authority().check("zalo_watch_state", "zalo-login", kZalo);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->target, Admission::Target::Application);
  EXPECT_EQ(app->command, "zalo_watch_state");
  EXPECT_TRUE(app->grants.empty());

  // The grants carry window patterns only: a webview label alone admits nothing.
  EXPECT_FALSE(authority().resolve_access("plugin:window|title", "other", "consent",
                                          CallerOrigin{true, kConsent}));
  EXPECT_TRUE(authority().resolve_access("plugin:window|title", "consent", "other",
                                         CallerOrigin{true, kConsent}));
}

TEST(AccessAuthority, DispatchRefusals) {
  CommandCatalog catalog;
  catalog.modules["window"] = {"title", "theme"};
  catalog.app_commands = {"zalo_watch_state", "consent_payload"};
  struct Row {
    const char* key;
    const char* window;
    const char* url;
    const char* error;
  };
  const Row rows[] = {
      {"plugin:window|title", "consent", kConsent, nullptr},
      {"plugin:window|is_visible", "consent", kConsent, "Command is_visible not found"},
      {"plugin:event|listen", "consent", kConsent, "plugin event not found"},
      // Refused by the access check before any module is asked.
      {"plugin:window|close", "consent", kConsent, "Command plugin:window|close not allowed by ACL"},
      {"zalo_watch_state", "zalo-login", kZalo, nullptr},
      {"Zalo_Watch_State", "zalo-login", kZalo, "Command Zalo_Watch_State not found"},
      {"PLUGIN:window|title", "consent", kConsent, "Command PLUGIN:window|title not found"},
      {"zalo_watch_state", "main", kDashboard, "Command zalo_watch_state not allowed by ACL"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    auto decision = authority().authorize(r.key, r.window, r.url, catalog);
    if (r.error == nullptr) {
      EXPECT_TRUE(decision) << decision.error();
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), r.error);
    }
  }
}

TEST(AccessAuthority, ContextCarriesTheBuiltAuthority) {
  AppContext ctx = build_context(EmbeddedPages::builtin());
  EXPECT_EQ(ctx.authority.manifests().size(), 17u);
  EXPECT_EQ(ctx.authority.allowed_commands().size(), 109u);
  EXPECT_TRUE(ctx.authority.denied_commands().empty());
  EXPECT_FALSE(ctx.authority.has_app_manifest());
  EXPECT_EQ(ctx.authority.manifests(), builtin_manifests());
  EXPECT_TRUE(ctx.authority.check("consent_respond", "consent", kConsent));
}

}  // namespace
}  // namespace ombrix::config
