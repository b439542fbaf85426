#include "fake_app.hpp"
#include "selfupdate.hpp"
#include "kit/minisign_key.hpp"
#include "support/test_service.hpp"
#include "update_fixture.hpp"
#include "updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace ombrix::testing {
namespace {

using platform::DialogAnswer;
using platform::FakeApp;

// A scripted self-updater service.
struct FakeService : updater::Service {
  Result<std::optional<updater::Offer>> checked = std::optional<updater::Offer>{};
  Status installed;
  Status restarted;
  std::atomic<int> checks{0}, installs{0}, restarts{0};

  Result<std::optional<updater::Offer>> check() override {
    ++checks;
    return checked;
  }
  Status download_and_install(const updater::Offer&) override {
    ++installs;
    return installed;
  }
  Status restart() override {
    ++restarts;
    return restarted;
  }
};

updater::Offer offer() { return {"1.3.0", "1.2.2", "https://updates.example/a.tar.gz", "sig"}; }

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override { updater::CHECK_RUNNING = false; }
  void TearDown() override { updater::set_builder({}); }

  // Runs one check on a thread of its own while this (main) thread delivers dialog answers.
  bool run_check(bool interactive) {
    std::atomic<bool> done{false};
    bool restarted = false;
    std::thread t([&] {
      restarted = updater::check(app, interactive);
      done = true;
    });
    EXPECT_TRUE(app->pump_until([&] { return done.load(); }, std::chrono::seconds(60)));
    t.join();
    return restarted;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& d : app->dialogs()) out.push_back(d.message.text);
    return out;
  }

  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
};

TEST_F(Conversation, EachOutcomeShowsItsDialogsAndLogLines) {
  const std::string offer_text = "Có bản cập nhật OmbrixPA 1.3.0 (bạn đang dùng 1.2.2). Cập nhật ngay?";
  struct Case {
    const char* what;
    bool builds;
    Result<std::optional<updater::Offer>> checked;
    Status installed;
    std::vector<DialogAnswer> answers;
    bool interactive;
    std::vector<std::string> dialogs;
    std::string log;
    int installs;
  } cases[] = {
      {"unavailable, menu", false, std::optional<updater::Offer>{}, {}, {}, true, {updater::kUnavailable},
       "updater: not available: no key\n", 0},
      {"unavailable, periodic", false, std::optional<updater::Offer>{}, {}, {}, false, {},
       "updater: not available: no key\n", 0},
      {"no network, menu", true, Error{"Could not connect"}, {}, {}, true, {updater::kCheckFailed},
       "updater: check failed: Could not connect\n", 0},
      {"no network, periodic", true, Error{"Could not connect"}, {}, {}, false, {},
       "updater: check failed: Could not connect\n", 0},
      {"up to date, menu", true, std::optional<updater::Offer>{}, {}, {}, true, {updater::kUpToDate}, "", 0},
      {"up to date, periodic", true, std::optional<updater::Offer>{}, {}, {}, false, {}, "", 0},
      {"offer declined, periodic", true, std::optional(offer()), {}, {DialogAnswer::No}, false, {offer_text}, "", 0},
      {"install fails, periodic", true, std::optional(offer()), Error{"signature check failed: x"},
       {DialogAnswer::Yes}, false, {offer_text, updater::kInstallFailed},
       "updater: install failed: signature check failed: x\n", 1},
      {"installed, restart postponed", true, std::optional(offer()), {}, {DialogAnswer::Yes, DialogAnswer::No}, true,
       {offer_text, updater::kRestartAsk}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app = std::make_shared<FakeApp>();
    service = std::make_shared<FakeService>();
    service->checked = c.checked;
    service->installed = c.installed;
    auto s = service;
    if (c.builds)
      updater::set_builder([s]() -> Result<std::shared_ptr<updater::Service>> { return std::shared_ptr<updater::Service>(s); });
    else
      updater::set_builder([]() -> Result<std::shared_ptr<updater::Service>> { return Error{"no key"}; });
    for (DialogAnswer a : c.answers) app->script_message_answer(a);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run_check(c.interactive));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(texts(), c.dialogs);
    EXPECT_EQ(service->installs, c.installs);
    EXPECT_EQ(service->restarts, 0);
    EXPECT_FALSE(updater::CHECK_RUNNING);
  }
  // The dialogs as the user sees them.
  auto dialogs = app->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].message.title, "Cập nhật OmbrixPA");
  EXPECT_EQ(dialogs[0].message.buttons, platform::DialogButtons::OkCancelCustom);
  EXPECT_EQ(dialogs[0].message.ok_label, "Cập nhật ngay");
  EXPECT_EQ(dialogs[0].message.cancel_label, "Để sau");
  EXPECT_EQ(dialogs[0].message.level, platform::DialogLevel::Info);
  EXPECT_EQ(dialogs[1].message.ok_label, "Khởi động lại");
}

TEST_F(Conversation, AnAcceptedRestartEndsTheCheckWithTheFlagStillSetAndAFailedOneTellsTheUser) {
  service->checked = std::optional(offer());
  auto s = service;
  updater::set_builder([s]() -> Result<std::shared_ptr<updater::Service>> { return std::shared_ptr<updater::Service>(s); });
  app->script_message_answer(DialogAnswer::Yes);
  app->script_message_answer(DialogAnswer::Yes);
  EXPECT_TRUE(run_check(false));
  EXPECT_EQ(service->restarts, 1);
  EXPECT_TRUE(updater::CHECK_RUNNING);  // the process is ending; no other check may start

  updater::CHECK_RUNNING = false;
  app = std::make_shared<FakeApp>();
  service->restarted = Error{"cannot start /x/ombrix-desktop"};
  app->script_message_answer(DialogAnswer::Yes);
  app->script_message_answer(DialogAnswer::Yes);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_check(false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "updater: restart failed: cannot start /x/ombrix-desktop\n");
  ASSERT_EQ(texts().size(), 3u);
  EXPECT_EQ(texts()[2], updater::kRestartFailed);
  EXPECT_FALSE(updater::CHECK_RUNNING);
}

// Holds the offer dialog open until the test answers it; other dialogs answer as FakeApp does.
class HoldingApp : public FakeApp {
 public:
  void message_dialog(platform::MessageDialog d, std::function<void(DialogAnswer)> done) override {
    if (d.title == updater::kUpdateTitle && !held_once_) {
      std::lock_guard g(m_);
      held_once_ = true;
      held_ = std::move(done);
      FakeApp::message_dialog(std::move(d), [](DialogAnswer) {});  // recorded only
      return;
    }
    FakeApp::message_dialog(std::move(d), std::move(done));
  }
  bool holding() {
    std::lock_guard g(m_);
    return static_cast<bool>(held_);
  }
  void answer_held(DialogAnswer a) {
    std::function<void(DialogAnswer)> done;
    {
      std::lock_guard g(m_);
      done = std::move(held_);
      held_ = nullptr;
    }
    post([done, a] { done(a); });
  }

 private:
  std::mutex m_;
  bool held_once_ = false;
  std::function<void(DialogAnswer)> held_;
};

TEST(UpdateChecks, AMenuCheckWhileTheOfferIsOpenIsBusyAndTheNextOneRunsNormally) {
  updater::CHECK_RUNNING = false;
  TestService service;
  char pattern[] = "/tmp/ombrix-update-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path tmp = fs::canonical(pattern);
  write_file(tmp / "lib/ombrix-desktop/ombrix-desktop", "program", fs::perms(0755));
  write_file(tmp / "lib/ombrix-desktop" / std::string(install_layout::kMarker), "");
  servicekit::MinisignKey key;
  service.reply("GET", "/desktop/latest.json",
                Reply::json(nlohmann::json{{"version", "1.3.0"},
                                           {"platforms",
                                            {{"linux-x86_64",
                                              {{"url", service.url("/a.tar.gz")}, {"signature", key.sign("x", "t")}}}}}}
                                .dump()));
  nlohmann::json section = {{"endpoints", {service.url("/desktop/latest.json")}}, {"pubkey", key.public_base64()}};
  updater::set_builder([section, tmp]() -> Result<std::shared_ptr<updater::Service>> {
    auto c = selfupdate::configure(&section, *SemVer::parse("1.2.2"), (tmp / "lib/ombrix-desktop/ombrix-desktop").string(),
                                   nullptr);
    if (!c) return Error{c.error()};
    auto u = selfupdate::Updater::build(std::move(*c));
    if (!u) return Error{u.error()};
    return std::shared_ptr<updater::Service>(*u);
  });

  auto app = std::make_shared<HoldingApp>();
  std::atomic<bool> periodic_done{false}, menu_done{false};
  std::thread periodic([&] {
    updater::check(app, false);
    periodic_done = true;
  });
  ASSERT_TRUE(app->pump_until([&] { return app->holding(); }, std::chrono::seconds(60)));
  std::thread menu([&] {
    updater::check(app, true);
    menu_done = true;
  });
  ASSERT_TRUE(app->pump_until([&] { return menu_done.load(); }, std::chrono::seconds(60)));
  menu.join();
  EXPECT_EQ(service.count("GET", "/desktop/latest.json"), 1u);
  ASSERT_EQ(app->dialogs().size(), 2u);
  EXPECT_EQ(app->dialogs()[1].message.text, updater::kBusy);
  EXPECT_EQ(app->dialogs()[1].message.title, "OmbrixPA");
  EXPECT_TRUE(updater::CHECK_RUNNING);

  app->answer_held(DialogAnswer::No);
  ASSERT_TRUE(app->pump_until([&] { return periodic_done.load(); }, std::chrono::seconds(60)));
  periodic.join();
  EXPECT_FALSE(updater::CHECK_RUNNING);

  // Declined: the next menu check offers it again.
  std::atomic<bool> again_done{false};
  std::thread again([&] {
    updater::check(app, true);
    again_done = true;
  });
  ASSERT_TRUE(app->pump_until([&] { return again_done.load(); }, std::chrono::seconds(60)));
  again.join();
  EXPECT_EQ(service.count("GET", "/desktop/latest.json"), 2u);
  ASSERT_EQ(app->dialogs().size(), 3u);
  EXPECT_EQ(app->dialogs()[2].message.title, updater::kUpdateTitle);
  EXPECT_FALSE(updater::CHECK_RUNNING);
  updater::set_builder({});
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

TEST(UpdateChecks, ThePeriodicThreadOffersAnUpdateSoonAfterStartWithoutBeingAsked) {
  updater::CHECK_RUNNING = false;
  auto service = std::make_shared<FakeService>();
  service->checked = std::optional(offer());
  updater::set_builder([service]() -> Result<std::shared_ptr<updater::Service>> { return std::shared_ptr<updater::Service>(service); });
  auto app = std::make_shared<FakeApp>();
  updater::spawn_periodic_checks(app);
  ASSERT_TRUE(app->pump_until([&] { return !app->dialogs().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(app->dialogs()[0].message.title, updater::kUpdateTitle);
  EXPECT_EQ(service->checks, 1);
  // Declined (unscripted): the thread now sleeps for its period.
  ASSERT_TRUE(app->pump_until([&] { return !updater::CHECK_RUNNING; }, std::chrono::seconds(60)));
  EXPECT_EQ(service->installs, 0);
}

TEST(UpdateChecks, ThePeriodicThreadChecksAgainAfterEachPeriod) {
  updater::CHECK_RUNNING = false;
  auto service = std::make_shared<FakeService>();
  updater::set_builder([service]() -> Result<std::shared_ptr<updater::Service>> { return std::shared_ptr<updater::Service>(service); });
  auto app = std::make_shared<FakeApp>();
  updater::spawn_periodic_checks(app, std::chrono::milliseconds(10), std::chrono::milliseconds(10));
  ASSERT_TRUE(app->pump_until([&] { return service->checks >= 3; }, std::chrono::seconds(60)));
  EXPECT_TRUE(app->dialogs().empty());  // up to date: periodic checks say nothing
}

}  // namespace
}  // namespace ombrix::testing
