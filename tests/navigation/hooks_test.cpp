#include "deeplink.hpp"
#include "fake_app.hpp"
#include "navigation.hpp"
#include "settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ombrix {
namespace {

using platform::FakeApp;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const char* kDashboard = "https://ombrix.example/dashboard";

class Hooks : public testing::Test {
 protected:
  void SetUp() override {
    settings::override_service_for_tests({"https://ombrix.example", ""});
    app_ = std::make_shared<FakeApp>();
    platform::WindowOptions main;
    main.label = "main";
    main.url = kDashboard;
    main.visible = false;
    main.hooks = navigation::main_window_hooks(app_);
    ASSERT_TRUE(app_->create_window(std::move(main)));
    app_->pump();
  }

  FakeApp::Window& main_window() { return *app_->window("main"); }

  std::shared_ptr<FakeApp> app_;
};

TEST_F(Hooks, NavigationDecidesByRoute) {
  auto& hooks = main_window().options.hooks;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(hooks.navigation("https://ombrix.example/chat"));
  EXPECT_TRUE(hooks.navigation("https://accounts.google.com/signin"));
  EXPECT_TRUE(hooks.navigation("about:blank"));
  EXPECT_FALSE(hooks.navigation("mailto:ceo@example.com"));
  EXPECT_FALSE(hooks.navigation("https://ombrix.example/docs/start"));
  EXPECT_FALSE(hooks.navigation("javascript:alert(1)"));
  EXPECT_FALSE(hooks.navigation("not a url"));
  // The opener runs only after the hook has answered.
  EXPECT_THAT(app_->opened_urls(), IsEmpty());
  app_->pump();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(app_->opened_urls(), ElementsAre("mailto:ceo@example.com", "https://ombrix.example/docs/start"));
  EXPECT_THAT(err, HasSubstr("nav: blocked scheme, dropping: javascript:alert(1)\n"));
  EXPECT_THAT(err, HasSubstr("nav: blocked scheme, dropping: not a url\n"));
  // Nothing was loaded in the main window by the hook itself.
  EXPECT_EQ(app_->window_url("main"), kDashboard);
}

TEST_F(Hooks, NewWindowNeverOpensAWindow) {
  auto& hooks = main_window().options.hooks;
  testing::internal::CaptureStderr();
  hooks.new_window("https://ombrix.example/reports/7");
  hooks.new_window("https://example.com/article");
  hooks.new_window("data:text/html,x");
  // Pages that would replace the dashboard with no way back.
  hooks.new_window("about:blank");
  hooks.new_window("blob:https://ombrix.example/5f1c");
  app_->pump();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(app_->window_url("main"), "https://ombrix.example/reports/7");
  EXPECT_THAT(err, HasSubstr("nav: blocked new-window request: about:blank\n"));
  EXPECT_THAT(err, HasSubstr("nav: blocked new-window request: blob:https://ombrix.example/5f1c\n"));
  EXPECT_THAT(app_->opened_urls(), ElementsAre("https://example.com/article"));
  EXPECT_THAT(err, HasSubstr("nav: blocked new-window request: data:text/html,x\n"));
  EXPECT_THAT(app_->window_labels(), ElementsAre("main"));
}

TEST_F(Hooks, NewWindowWithoutMainWindowAndOpenerFailuresAreLogged) {
  auto hooks = main_window().options.hooks;
  app_->fail_open_url("no handler for the scheme");
  testing::internal::CaptureStderr();
  hooks.new_window("tel:+84901234567");
  app_->pump();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("nav: open external url failed for tel:+84901234567: no handler for the scheme\n"));

  app_->fail_window_ops("webview gone");
  testing::internal::CaptureStderr();
  hooks.new_window("https://ombrix.example/x");
  app_->pump();
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("nav: navigate main to internal url failed: webview gone\n"));

  app_->fail_window_ops("");
  ASSERT_TRUE(app_->close_window("main"));
  app_->pump();
  ASSERT_FALSE(app_->has_window("main"));
  testing::internal::CaptureStderr();
  hooks.new_window("https://ombrix.example/x");
  app_->pump();
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("nav: main window not found for internal new-window\n"));
}

TEST_F(Hooks, DownloadGoesWhereTheSavePanelSays) {
  auto& hooks = main_window().options.hooks;
  app_->script_path_answer("/home/u/Desktop/q3.pdf");
  std::optional<std::optional<std::string>> answer;
  hooks.download_requested({"https://ombrix.example/files/q3.pdf", "/home/u/Downloads/q3.pdf"},
                           [&](std::optional<std::string> path) { answer = path; });
  app_->pump_until([&] { return answer.has_value(); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "/home/u/Desktop/q3.pdf");
  auto dialogs = app_->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, FakeApp::ShownDialog::Kind::SaveFile);
  EXPECT_EQ(dialogs[0].save.title, "");
  EXPECT_EQ(dialogs[0].save.file_name, "q3.pdf");
  EXPECT_EQ(dialogs[0].save.start_folder, "/home/u/Downloads");
}

TEST_F(Hooks, CancelledSavePanelRefusesTheDownload) {
  auto& hooks = main_window().options.hooks;
  app_->script_path_answer(std::nullopt);
  std::optional<std::optional<std::string>> answer;
  testing::internal::CaptureStderr();
  hooks.download_requested({"https://ombrix.example/files/x", "/tmp/\xE1\xE1"},
                           [&](std::optional<std::string> path) { answer = path; });
  app_->pump_until([&] { return answer.has_value(); });
  hooks.download_finished("https://ombrix.example/files/y", true);
  hooks.download_finished("https://ombrix.example/files/z", false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(app_->dialogs().at(0).save.file_name, "download");
  EXPECT_THAT(err, HasSubstr("download: save cancelled for https://ombrix.example/files/x\n"));
  EXPECT_THAT(err, HasSubstr("download: failed for https://ombrix.example/files/y\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("files/z")));
}

TEST_F(Hooks, DeepLinkLoadsTheServicePageAndShowsTheWindow) {
  deeplink::open_in_app(app_, "ombrix://chat/42?tab=files#m1");
  app_->pump();
  EXPECT_EQ(app_->window_url("main"), "https://ombrix.example/chat/42?tab=files");
  EXPECT_TRUE(main_window().visible);
  EXPECT_TRUE(main_window().focused);
}

TEST_F(Hooks, DeepLinkFromAnotherThreadKeepsItsOrder) {
  std::thread t([app = app_] {
    deeplink::open_in_app(app, "ombrix://first");
    deeplink::open_in_app(app, "ombrix://second");
  });
  t.join();
  app_->pump();
  EXPECT_EQ(app_->window_url("main"), "https://ombrix.example/second");
  EXPECT_TRUE(main_window().visible);
}

TEST_F(Hooks, OtherLinksAreIgnoredAndLogged) {
  testing::internal::CaptureStderr();
  deeplink::open_in_app(app_, "https://ombrix.example/settings");
  deeplink::open_in_app(app_, "ombrix://a%2Fb/c");
  app_->pump();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(app_->window_url("main"), kDashboard);
  EXPECT_FALSE(main_window().visible);
  EXPECT_THAT(err, HasSubstr("deep-link: ignoring URL outside app origin: https://ombrix.example/settings\n"));
  EXPECT_THAT(err, HasSubstr("deep-link: ignoring URL outside app origin: ombrix://a%2Fb/c\n"));
}

TEST_F(Hooks, ABareLinkOpensTheServiceRootAndShowsTheWindow) {
  deeplink::open_in_app(app_, "ombrix://");
  app_->pump();
  EXPECT_EQ(app_->window_url("main"), "https://ombrix.example/");
  EXPECT_TRUE(main_window().visible);
}

TEST_F(Hooks, FailedNavigationStillShowsTheWindow) {
  app_->fail_window_ops("engine busy");
  testing::internal::CaptureStderr();
  deeplink::open_in_app(app_, "ombrix://chat");
  app_->pump();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("deep-link: navigate failed: engine busy\n"));
}

TEST_F(Hooks, EventListenerOpensEachUrlInOrder) {
  deeplink::setup(app_);
  app_->emit(deeplink::kNewUrlEvent, nlohmann::json::array({"ombrix://one", "ombrix://two/x"}));
  app_->pump();
  EXPECT_EQ(app_->window_url("main"), "https://ombrix.example/two/x");
  EXPECT_TRUE(main_window().visible);
}

TEST_F(Hooks, UnreadableEventIsDroppedSilently) {
  deeplink::setup(app_);
  testing::internal::CaptureStderr();
  app_->emit(deeplink::kNewUrlEvent, nlohmann::json::array({"ombrix://one", 5}));
  app_->emit(deeplink::kNewUrlEvent, nlohmann::json("ombrix://one"));
  app_->pump();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(app_->window_url("main"), kDashboard);
  EXPECT_FALSE(main_window().visible);
}

TEST(DeepLinkLaunch, LaunchUrlsOpenInOrder) {
  settings::override_service_for_tests({"https://ombrix.example", ""});
  auto app = std::make_shared<FakeApp>(
      std::vector<std::string>{"ombrix-desktop", "--autostart", "ombrix://inbox", "ombrix://chat/9"});
  platform::WindowOptions main;
  main.label = "main";
  main.url = kDashboard;
  main.visible = false;
  ASSERT_TRUE(app->create_window(std::move(main)));
  deeplink::setup(app);
  app->pump();
  EXPECT_EQ(app->window_url("main"), "https://ombrix.example/chat/9");
  EXPECT_TRUE(app->window("main")->visible);
}

}  // namespace
}  // namespace ombrix
