// The shell's logic against the in-memory application: start at login, the "--autostart" rule,
// the second-launch hand-off, the main window's close, the command table and the page schemes.
#include "fake_app.hpp"
#include "keychain.hpp"
#include "lib.hpp"
#include "window.hpp"
#include "ombrix/build_settings.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ombrix {
namespace {

using platform::FakeApp;

std::shared_ptr<platform::MemoryKeychain> fresh_keychain() {
  auto k = std::make_shared<platform::MemoryKeychain>();
  platform::set_keychain(k);
  return k;
}

std::optional<std::string> stored(platform::MemoryKeychain& k, const std::string& account) {
  auto items = k.items();
  auto it = items.find(std::string(build::keychain_service) + "/" + account);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

TEST(StartAtLogin, FirstStartSwitchesItOnOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> initialized;  // keychain item before the start
    bool on;
    std::string query_error, enable_error;
    int enable_calls;
    std::optional<std::string> initialized_after;
    bool on_after;
  };
  const Case cases[] = {
      {"first start, off", std::nullopt, false, "", "", 1, "1", true},
      {"first start, already on", std::nullopt, true, "", "", 0, "1", true},
      {"switching on fails", std::nullopt, false, "", "no autostart folder", 1, std::nullopt, false},
      {"query fails", std::nullopt, false, "unreadable entry", "", 0, std::nullopt, false},
      {"already initialised", "1", false, "", "", 0, "1", false},
      {"initialised with another value", "yes", false, "", "", 0, "yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = fresh_keychain();
    if (c.initialized) {
      ASSERT_TRUE(keychain->set(build::keychain_service, "autostart_initialized", *c.initialized));
    }
    FakeApp app;
    app.set_autostart(c.on);
    app.fail_autostart_query(c.query_error);
    app.fail_autostart_enable(c.enable_error);
    init_autostart(app);
    EXPECT_EQ(app.autostart_enable_calls(), c.enable_calls);
    EXPECT_EQ(stored(*keychain, "autostart_initialized"), c.initialized_after);
    EXPECT_EQ(app.autostart_on(), c.on_after);
  }
}

TEST(StartAtLogin, OnlyAnExactArgumentCounts) {
  EXPECT_TRUE(started_at_login({"ombrix-desktop", "--autostart"}));
  EXPECT_TRUE(started_at_login({"ombrix-desktop", "ombrix://x", "--autostart", "y"}));
  EXPECT_TRUE(started_at_login({"--autostart"}));  // the executable path counts too
  EXPECT_FALSE(started_at_login({"ombrix-desktop"}));
  EXPECT_FALSE(started_at_login({"ombrix-desktop", "--autostart=1"}));
  EXPECT_FALSE(started_at_login({"ombrix-desktop", "--AUTOSTART"}));
  EXPECT_FALSE(started_at_login({"ombrix-desktop", " --autostart"}));
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = fresh_keychain();
    settings::override_service_for_tests({"https://127.0.0.1:9", ""});
  }
  std::shared_ptr<FakeApp> start(std::vector<std::string> args) {
    auto app = std::make_shared<FakeApp>(std::move(args));
    install_shell(app, context_);
    setup(app, context_);
    return app;
  }
  std::shared_ptr<platform::MemoryKeychain> keychain_;
  config::AppContext context_ = config::build_context(config::EmbeddedPages::builtin());
};

TEST_F(Shell, SetupBuildsTheMainWindowOnTheDashboard) {
  auto app = start({"ombrix-desktop"});
  FakeApp::Window* main = app->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->options.url, "https://127.0.0.1:9/dashboard");
  EXPECT_EQ(main->options.title, "OmbrixPA");
  EXPECT_EQ(main->options.width, 1100);
  EXPECT_EQ(main->options.height, 760);
  EXPECT_EQ(main->options.min_size, std::make_pair(380, 600));
  EXPECT_FALSE(main->options.visible);
  EXPECT_TRUE(main->options.restore_state);
  EXPECT_EQ(main->options.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.4.1 Safari/605.1.15 OmbrixPA-Desktop/1.2.2");
  // Shown and focused, not unminimised.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(main->visible);
}

TEST_F(Shell, AtLoginTheMainWindowStaysHidden) {
  auto app = start({"ombrix-desktop", "--autostart"});
  FakeApp::Window* main = app->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->calls.empty());
}

TEST_F(Shell, WithoutAMainWindowSetupGoesOn) {
  auto app = std::make_shared<FakeApp>(std::vector<std::string>{"ombrix-desktop"});
  app->fail_create_window("no display");
  install_shell(app, context_);
  setup(app, context_);
  EXPECT_FALSE(app->has_window("main"));
  window::show_main(app);  // nothing to show, nothing fails
  handle_second_launch(app, {"ombrix-desktop"}, [](auto&, auto&) { FAIL(); });
}

TEST_F(Shell, ABrokenInstallSaysSoAndEndsWithoutStartingAnything) {
  auto app = std::make_shared<FakeApp>(std::vector<std::string>{"ombrix-desktop"});
  app->fail_create_window(std::string(platform::kMissingWebExtension));
  install_shell(app, context_);
  setup(app, context_);
  auto shown = app->dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message.title, "OmbrixPA");
  EXPECT_EQ(shown[0].message.text, kBrokenInstallText);
  EXPECT_EQ(shown[0].message.level, platform::DialogLevel::Warning);
  EXPECT_TRUE(app->fake_status_items().icons().empty());
  // The program stays until the dialog is answered, then ends.
  EXPECT_EQ(app->quit_code(), std::nullopt);
  app->pump();
  EXPECT_EQ(app->quit_code(), kBrokenInstallStatus);
}

TEST_F(Shell, SecondLaunchOpensTheFirstLinkOrShowsTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> opened;
    bool shown;
  };
  const Case cases[] = {
      {"no link", {"ombrix-desktop"}, {}, true},
      {"no link, other arguments", {"ombrix-desktop", "--autostart", "https://x/"}, {}, true},
      {"one link", {"ombrix-desktop", "ombrix://chat/1"}, {"ombrix://chat/1"}, false},
      {"two links", {"ombrix-desktop", "ombrix://a", "ombrix://b"}, {"ombrix://a"}, false},
      {"bare scheme", {"ombrix-desktop", "ombrix://"}, {"ombrix://"}, false},
      {"prefix is case-sensitive", {"ombrix-desktop", "OMBRIX://a"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start({"ombrix-desktop", "--autostart"});
    std::vector<std::string> opened;
    handle_second_launch(app, c.args, [&](const platform::AppHandle&, const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(app->window("main")->visible, c.shown);
    if (c.shown) {
      EXPECT_EQ(app->window("main")->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    }
  }
}

TEST_F(Shell, ShowMainFromAnotherThreadIsPostedInOrder) {
  auto app = start({"ombrix-desktop", "--autostart"});
  std::thread([app] { window::show_main(app); }).join();
  EXPECT_TRUE(app->window("main")->calls.empty());
  app->pump();
  EXPECT_EQ(app->window("main")->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(Shell, ShowMainLogsEachFailedStepAndGoesOn) {
  auto app = start({"ombrix-desktop", "--autostart"});
  app->fail_window_ops("window is gone");
  testing::internal::CaptureStderr();
  window::show_main(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "window: show failed: window is gone\nwindow: unminimize failed: window is gone\n"
            "window: focus failed: window is gone\n");
}

TEST_F(Shell, ClosingMainHidesItAndSavesItsState) {
  auto app = start({"ombrix-desktop"});
  app->user_close("main");
  ASSERT_NE(app->window("main"), nullptr);
  EXPECT_FALSE(app->window("main")->visible);
  EXPECT_EQ(app->saved_window_states(), std::vector<std::string>{"main"});

  // A failure of either step is logged; the other still runs.
  app->fail_save_state("disk full");
  testing::internal::CaptureStderr();
  app->user_close("main");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "window: persist state failed: disk full\n");
  EXPECT_NE(app->window("main"), nullptr);
}

TEST_F(Shell, OtherWindowsCloseForReal) {
  auto app = start({"ombrix-desktop"});
  for (const char* label : {"consent", "zalo-login"}) {
    platform::WindowOptions o;
    o.label = label;
    o.url = std::string("ombrixconsent://localhost/");
    ASSERT_TRUE(app->create_window(o));
    app->user_close(label);
    EXPECT_FALSE(app->has_window(label));
  }
  EXPECT_TRUE(app->saved_window_states().empty());
}

TEST_F(Shell, CommandTableHasTheTwelveCommands) {
  std::vector<std::string> names;
  for (const CommandRow& row : command_table()) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"consent_payload", "consent_respond", "zalo_get_qr", "zalo_reconnect",
                                             "zalo_is_enabled", "zalo_open_terms", "zalo_watch_state",
                                             "zalo_watch_stats", "zalo_close_login", "zalo_watch_detail",
                                             "zalo_resync_history", "zalo_enable_and_start"}));
}

TEST_F(Shell, DispatchRejectsBeforeTheCommandRuns) {
  auto app = start({"ombrix-desktop"});
  const std::string consent = "ombrixconsent://localhost/";
  const std::string zalo = "ombrixzalo://localhost/";
  const std::string dashboard = "https://127.0.0.1:9/dashboard";
  struct Case {
    std::string label, url, command;
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {"consent", consent, "consent_respond", {{"token", "t"}}, "command consent_respond missing required key decision"},
      {"consent", consent, "consent_payload", {{"token", 5}},
       "invalid args `token` for command `consent_payload`: invalid type: number, expected a string"},
      {"consent", consent, "Consent_payload", {{"token", "t"}}, "Command Consent_payload not found"},
      {"consent", consent, "no_such_command", nlohmann::json::object(), "Command no_such_command not found"},
      {"zalo-login", zalo, "consent_payload", {{"token", "t"}}, "forbidden"},
      {"consent", consent, "zalo_watch_stats", nlohmann::json::object(), "forbidden"},
      {"main", dashboard, "zalo_is_enabled", nlohmann::json::object(), "Command zalo_is_enabled not allowed by ACL"},
      {"main", dashboard, "consent_payload", {{"token", "t"}}, "Command consent_payload not allowed by ACL"},
      {"main", dashboard, "plugin:event|listen", {{"event", "zalo:qr"}},
       "Command plugin:event|listen not allowed by ACL"},
      {"consent", consent, "plugin:event|emit", {{"event", "x"}}, "Command emit not found"},
      // A name no command has is refused at once, and only its start is shown.
      {"consent", consent, std::string(16 * 1024 * 1024, 'x'), nlohmann::json::object(),
       "Command " + std::string(64, 'x') + "… not allowed by ACL"},
      {"consent", consent, std::string(200, 'y'), {{"a", 1}}, "Command " + std::string(64, 'y') + "… not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.command.substr(0, 80));
    auto r = app->invoke(c.label, c.url, c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Shell, PagesGetOnlyTheEventsTheyListenTo) {
  auto app = start({"ombrix-desktop"});
  for (const char* label : {"consent", "zalo-login"}) {
    platform::WindowOptions o;
    o.label = label;
    o.url = std::string("ombrixzalo://localhost/");
    ASSERT_TRUE(app->create_window(o));
  }
  ASSERT_TRUE(app->invoke("zalo-login", "ombrixzalo://localhost/", "plugin:event|listen", {{"event", "zalo:qr"}}).ok());
  app->emit("zalo:qr", "QR");
  app->emit("zalo:status", "watching");
  app->pump();
  auto delivered = app->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].label, "zalo-login");
  EXPECT_EQ(delivered[0].event, "zalo:qr");
  // A new page starts without subscriptions.
  ASSERT_TRUE(app->navigate("zalo-login", "ombrixzalo://localhost/again"));
  app->emit("zalo:qr", "QR2");
  app->pump();
  EXPECT_EQ(app->delivered().size(), 1u);
}

TEST(LaunchUrls, AreTheProcesssOwnOmbrixArguments) {
  FakeApp app({"ombrix://not-the-executable", "--autostart", "ombrix://chat/1?x", "https://x/", "OMBRIX://b",
               "ombrix-desktop", "ombrix:"});
  // The scheme is compared as parsed (any letter case); the executable path is not a launch URL.
  EXPECT_EQ(app.launch_urls(), (std::vector<std::string>{"ombrix://chat/1?x", "OMBRIX://b", "ombrix:"}));
}

TEST(PageSchemes, EveryRequestGetsThePlainPage) {
  struct Case {
    platform::SchemeResponse (*serve)(const platform::SchemeRequest&);
    std::string_view page;
    std::string url, method;
  };
  const Case cases[] = {
      {serve_zalo_page, config::zalo_login_page_plain(), "ombrixzalo://localhost/", "GET"},
      {serve_zalo_page, config::zalo_login_page_plain(), "ombrixzalo://localhost/other/path?q=1", "GET"},
      {serve_zalo_page, config::zalo_login_page_plain(), "ombrixzalo://localhost/", "POST"},
      {serve_consent_page, config::consent_page_plain(), "ombrixconsent://localhost/", "GET"},
      {serve_consent_page, config::consent_page_plain(), "ombrixconsent://elsewhere/x.js", "PUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    platform::SchemeResponse r = c.serve({c.url, c.method});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(r.body, c.page);
  }
  EXPECT_FALSE(config::consent_page_plain().empty());
  EXPECT_NE(config::consent_page_plain(), config::zalo_login_page_plain());
}

TEST(PageSchemes, TheLocalOriginServesTheEmbeddedPages) {
  auto pages = config::EmbeddedPages::builtin();
  auto consent = serve_local_page(pages, {"ombrixapp://localhost/consent.html", "GET"});
  EXPECT_EQ(consent.status, 200);
  EXPECT_EQ(consent.body, config::consent_page_plain());
  auto fallback = serve_local_page(pages, {"ombrixapp://localhost/", "GET"});
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, pages.get("/index.html"));
  auto elsewhere = serve_local_page(pages, {"ombrixapp://otherhost/consent.html", "GET"});
  EXPECT_EQ(elsewhere.body, pages.get("/index.html"));
}

}  // namespace
}  // namespace ombrix
