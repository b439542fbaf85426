// The Zalo login window's commands against the in-memory application and a stand-in watch: the
// window rule, the opt-in, starts that never hold the main thread, restarts that never undo a
// switch-off, the resync, opening and closing the window.
#include "fake_app.hpp"
#include "keychain.hpp"
#include "lib.hpp"
#include "ombrix/build_settings.hpp"
#include "settings.hpp"
#include "zalo_login.hpp"
#include "zalo_optin.hpp"
#include "zalo_login/standin_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using platform::FakeApp;
using test::StandInWatch;

constexpr const char* kPage = "ombrixzalo://localhost/";

class ZaloLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<platform::MemoryKeychain>();
    platform::set_keychain(keychain_);
    watch_ = std::make_shared<StandInWatch>();
    zalo_login::set_watch(watch_);
    zalo_login::set_label_listener([this](const platform::AppHandle&, bool on) { labels_.push_back(on); });
    app_ = std::make_shared<FakeApp>();
    app_->set_access_gate(make_access_gate(context_.authority));
    // A weak hold: the application keeps its handler, so a strong one would keep both for ever.
    std::weak_ptr<platform::App> weak = app_;
    app_->set_command_handler([weak](const platform::Invocation& call, platform::Responder& responder) {
      auto handle = weak.lock();
      return handle && handle_command(handle, call, responder);
    });
  }
  void TearDown() override {
    watch_->release();
    zalo_login::set_label_listener({});
    zalo_login::set_watch(nullptr);
  }

  Result<nlohmann::json> invoke(const std::string& command, const std::string& label = "zalo-login") {
    return app_->invoke(label, kPage, command);
  }
  // Every worker holds the watch it drives: once only the test and the installed copy hold it,
  // the workers have ended (and logged what they log).
  bool workers_done(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (watch_.use_count() > 2) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::optional<std::string> opt_in_item() {
    auto items = keychain_->items();
    auto it = items.find(std::string(build::keychain_service) + "/zalo_watch_enabled");
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

  config::AppContext context_ = config::build_context(config::EmbeddedPages::builtin());
  std::shared_ptr<platform::MemoryKeychain> keychain_;
  std::shared_ptr<StandInWatch> watch_;
  std::shared_ptr<FakeApp> app_;
  std::vector<bool> labels_;
};

const char* const kCommands[] = {"zalo_get_qr",       "zalo_reconnect",      "zalo_is_enabled",     "zalo_open_terms",
                                 "zalo_close_login",  "zalo_watch_state",    "zalo_watch_stats",    "zalo_watch_detail",
                                 "zalo_resync_history", "zalo_enable_and_start"};

TEST_F(ZaloLogin, EveryCommandRefusesOtherWindowsAndDoesNothing) {
  ASSERT_TRUE(zalo_login::open(app_));
  for (const char* label : {"consent", "main", "zalo-login2", "Zalo-login"}) {
    for (const char* command : kCommands) {
      SCOPED_TRACE(std::string(label) + " " + command);
      auto r = invoke(command, label);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "forbidden");
    }
  }
  app_->pump();
  EXPECT_TRUE(workers_done());
  EXPECT_TRUE(watch_->calls().empty());
  EXPECT_EQ(opt_in_item(), std::nullopt);
  EXPECT_TRUE(app_->opened_urls().empty());
  EXPECT_TRUE(app_->has_window("zalo-login"));
}

TEST_F(ZaloLogin, ReadingCommandsAnswerTheWatchAndTheOptIn) {
  EXPECT_EQ(invoke("zalo_get_qr").value(), nullptr);
  EXPECT_EQ(invoke("zalo_watch_state").value(), "idle");
  watch_->set("qr", true, "data:image/png;base64,AAAA");
  EXPECT_EQ(invoke("zalo_get_qr").value(), "data:image/png;base64,AAAA");
  EXPECT_EQ(invoke("zalo_watch_state").value(), "qr");
  EXPECT_EQ(invoke("zalo_watch_detail").value(), "detail <b>x</b>");
  auto stats = invoke("zalo_watch_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats.value()["state"], "qr");
  EXPECT_EQ(stats.value()["failed"], 1);

  // The opt-in reads true only for exactly "1".
  struct Case {
    std::optional<std::string> item;
    bool fail_reads;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, false, false}, {"1", false, true},   {"true", false, false},
                        {"1 ", false, false},         {"", false, false},   {"1", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.value_or("(missing)") + (c.fail_reads ? " unreadable" : ""));
    ASSERT_TRUE(keychain_->remove(build::keychain_service, "zalo_watch_enabled"));
    if (c.item) {
      ASSERT_TRUE(keychain_->set(build::keychain_service, "zalo_watch_enabled", *c.item));
    }
    keychain_->fail_reads(c.fail_reads);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(invoke("zalo_is_enabled").value(), c.enabled);
    EXPECT_EQ(zalo_optin::is_enabled(), c.enabled);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A missing item is not an error; an unreadable one is logged.
    EXPECT_EQ(log.find("zalo_optin: keyring get: ") != std::string::npos, c.fail_reads) << log;
    keychain_->fail_reads(false);
  }
}

TEST_F(ZaloLogin, OptInWritesStoreOneOrDeleteAndOnlyLogFailures) {
  zalo_optin::set_enabled(true);
  EXPECT_EQ(opt_in_item(), "1");
  zalo_optin::set_enabled(false);
  EXPECT_EQ(opt_in_item(), std::nullopt);
  zalo_optin::set_enabled(false);  // already missing counts as deleted
  EXPECT_EQ(opt_in_item(), std::nullopt);

  zalo_optin::set_enabled(true);
  keychain_->fail_writes(true);
  ::testing::internal::CaptureStderr();
  zalo_optin::set_enabled(false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  keychain_->fail_writes(false);
  EXPECT_NE(log.find("zalo_optin: keyring set(false): "), std::string::npos) << log;
  EXPECT_EQ(opt_in_item(), "1");
}

// A responder for one call made straight into the command handler, as the page bridge would.
class Recorder : public platform::Responder {
 public:
  explicit Recorder(std::shared_ptr<FakeApp> app) : app_(std::move(app)) {}
  void resolve(nlohmann::json value) override { *slot_ = Result<nlohmann::json>(std::move(value)); }
  void reject(std::string message) override { *slot_ = Result<nlohmann::json>(Error{std::move(message)}); }
  platform::LaterAnswer later() override {
    deferred_ = true;
    std::weak_ptr<FakeApp> weak = app_;
    auto slot = slot_;
    return [weak, slot](Result<nlohmann::json> r) {
      if (auto a = weak.lock()) a->post([slot, r] { *slot = r; });
    };
  }
  bool deferred_ = false;
  std::shared_ptr<std::optional<Result<nlohmann::json>>> slot_ = std::make_shared<std::optional<Result<nlohmann::json>>>();

 private:
  std::shared_ptr<FakeApp> app_;
};

TEST_F(ZaloLogin, EnableAndStartAnswersFromAWorkerWhileTheMainThreadRuns) {
  watch_->hold();
  Recorder responder(app_);
  platform::Invocation call{"zalo_enable_and_start", nlohmann::json::object(), "zalo-login", kPage};
  ASSERT_TRUE(handle_command(app_, call, responder));
  // The command returned with the start still held: the main thread was never blocked.
  EXPECT_TRUE(responder.deferred_);
  EXPECT_FALSE(responder.slot_->has_value());
  EXPECT_TRUE(app_->pump_until([&] { return opt_in_item() == std::optional<std::string>("1"); }));
  EXPECT_FALSE(responder.slot_->has_value());
  watch_->release();
  ASSERT_TRUE(app_->pump_until([&] { return responder.slot_->has_value(); }, 20s));
  ASSERT_TRUE((**responder.slot_).ok());
  EXPECT_EQ((**responder.slot_).value(), nullptr);
  EXPECT_EQ(watch_->calls(), std::vector<std::string>{"start"});
  EXPECT_FALSE(watch_->started_on_main());
  EXPECT_EQ(opt_in_item(), "1");
  app_->pump();
  EXPECT_EQ(labels_, std::vector<bool>{true});
}

TEST_F(ZaloLogin, AnEnableOvertakenByASwitchOffStartsNothingAndLeavesTheLabel) {
  watch_->hold();
  Recorder responder(app_);
  platform::Invocation call{"zalo_enable_and_start", nlohmann::json::object(), "zalo-login", kPage};
  ASSERT_TRUE(handle_command(app_, call, responder));
  EXPECT_EQ(zalo_optin::wanted(), true) << "the wish is recorded when the page asks";
  EXPECT_TRUE(app_->pump_until([&] { return opt_in_item() == std::optional<std::string>("1"); }, 20s))
      << "and stored by the worker before it starts";
  watch_->switch_off();  // the user switches off before the start gets going
  watch_->release();
  ASSERT_TRUE(app_->pump_until([&] { return responder.slot_->has_value(); }, 20s));
  // The page is told nothing failed; its next poll shows the watch is off.
  EXPECT_TRUE((**responder.slot_).ok());
  EXPECT_EQ(watch_->calls(), std::vector<std::string>{"start skipped"});
  EXPECT_TRUE(workers_done());
  app_->pump();
  EXPECT_TRUE(labels_.empty());
}

TEST_F(ZaloLogin, AFailedStartAnswersItsTextAndRemovesTheOptIn) {
  const std::string missing =
      "Bản cài đặt này thiếu trình theo dõi Zalo. Hãy cập nhật OmbrixPA lên bản mới nhất rồi thử lại (ombrix-zalo).";
  watch_->fail_start(missing);
  auto r = invoke("zalo_enable_and_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), missing);
  EXPECT_EQ(opt_in_item(), std::nullopt);
  app_->pump();
  EXPECT_TRUE(labels_.empty());
}

TEST_F(ZaloLogin, ReconnectWhileReconnectingOnlyCutsTheWaitShort) {
  zalo_optin::set_enabled(true);
  watch_->set("reconnecting", true);
  ASSERT_TRUE(invoke("zalo_reconnect"));
  // Decided on the main thread: no ticket taken, no worker that could restart.
  EXPECT_EQ(watch_->calls(), std::vector<std::string>{"reconnect now"});
  EXPECT_TRUE(workers_done());
  EXPECT_EQ(watch_->calls(), std::vector<std::string>{"reconnect now"});
}

TEST_F(ZaloLogin, ReconnectOtherwiseRestartsOnAWorkerOnlyWhileOptedIn) {
  struct Case {
    const char* state;
    bool running;
    bool opted_in;
  };
  const Case cases[] = {{"disconnected", true, true},  {"watching", true, true},      {"idle", false, true},
                        {"reconnecting", false, true}, {"disconnected", true, false}, {"reconnecting", true, false},
                        {"idle", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.opted_in ? " opted in" : " switched off"));
    watch_ = std::make_shared<StandInWatch>();
    zalo_login::set_watch(watch_);
    watch_->set(c.state, c.running);
    zalo_optin::set_enabled(c.opted_in);
    watch_->hold();
    ASSERT_TRUE(invoke("zalo_reconnect"));  // answered while the restart is held
    watch_->release();
    EXPECT_TRUE(workers_done());
    // Switched off, nothing comes back: not even the back-off is cut short.
    EXPECT_EQ(watch_->calls(), c.opted_in ? (std::vector<std::string>{"stop", "start"}) : std::vector<std::string>{});
    EXPECT_FALSE(watch_->started_on_main());
  }
}

TEST_F(ZaloLogin, ARestartAskedForBeforeASwitchOffNeverUndoesIt) {
  zalo_optin::set_enabled(true);
  for (const char* command : {"zalo_reconnect", "zalo_resync_history"}) {
    SCOPED_TRACE(command);
    watch_ = std::make_shared<StandInWatch>();
    zalo_login::set_watch(watch_);
    watch_->set("disconnected", true);
    watch_->set_resync_ok(false);
    watch_->hold();
    ASSERT_TRUE(invoke(command));
    watch_->switch_off();  // the status-bar menu's stop, before the worker gets going
    watch_->release();
    EXPECT_TRUE(watch_->wait_for("restart skipped"));
    EXPECT_FALSE(watch_->running());
  }
}

TEST_F(ZaloLogin, ResyncRestartsWithAClearedCursorOnlyWhenTheRequestFails) {
  watch_->set("watching", true);
  watch_->set_resync_ok(false);
  ASSERT_TRUE(invoke("zalo_resync_history"));  // switched off: nothing at all
  EXPECT_TRUE(workers_done());
  EXPECT_TRUE(watch_->calls().empty());

  zalo_optin::set_enabled(true);
  watch_->set_resync_ok(true);
  ASSERT_TRUE(invoke("zalo_resync_history"));
  EXPECT_TRUE(workers_done());
  EXPECT_EQ(watch_->calls(), (std::vector<std::string>{"resync"}));

  watch_ = std::make_shared<StandInWatch>();
  zalo_login::set_watch(watch_);
  watch_->set("watching", true);
  watch_->set_resync_ok(false);
  watch_->fail_start("bridge gone");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(invoke("zalo_resync_history"));
  EXPECT_TRUE(workers_done());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(watch_->calls(), (std::vector<std::string>{"resync", "stop", "reset cursor", "start"}));
  EXPECT_NE(log.find("zalo_resync_history: restart failed: bridge gone"), std::string::npos) << log;
}

TEST_F(ZaloLogin, OpenBuildsOneWindowAndFocusesItAfterwards) {
  ASSERT_TRUE(zalo_login::open(app_));
  auto* w = app_->window("zalo-login");
  ASSERT_NE(w, nullptr);
  const auto& o = w->options;
  EXPECT_EQ(o.url, "ombrixzalo://localhost/");
  EXPECT_EQ(o.title, "OmbrixPA — Kết nối Zalo");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(420, 600));
  EXPECT_EQ(o.min_size, std::make_optional(std::make_pair(360, 520)));
  EXPECT_TRUE(o.centered && o.resizable && o.visible && o.focus);
  EXPECT_FALSE(o.always_on_top || o.minimizable || o.maximizable);

  ASSERT_TRUE(zalo_login::open(app_));
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"zalo-login"});
  EXPECT_NE(std::find(w->calls.begin(), w->calls.end(), "focus"), w->calls.end());

  app_->fail_window_ops("no focus");
  EXPECT_TRUE(zalo_login::open(app_));  // a focus that fails is ignored
}

TEST_F(ZaloLogin, OpenReportsABuildFailure) {
  app_->fail_create_window("no display");
  auto s = zalo_login::open(app_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "build zalo login window: no display");
}

TEST_F(ZaloLogin, CloseClosesTheWindowAndLeavesTheWatchRunning) {
  watch_->set("watching", true);
  ASSERT_TRUE(zalo_login::open(app_));
  ASSERT_TRUE(invoke("zalo_close_login"));
  app_->pump();
  EXPECT_FALSE(app_->has_window("zalo-login"));
  EXPECT_TRUE(watch_->running());
  EXPECT_TRUE(watch_->calls().empty());
}

TEST_F(ZaloLogin, TermsOpenTheServiceTermsPage) {
  ASSERT_TRUE(invoke("zalo_open_terms"));
  EXPECT_EQ(app_->opened_urls(), std::vector<std::string>{settings::service().origin + "/legal/terms"});
  app_->fail_open_url("no handler");
  auto r = invoke("zalo_open_terms");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open terms failed: no handler");
}

TEST_F(ZaloLogin, ResumeAtStartNeedsTheOptInAndStoredCredentials) {
  struct Case {
    bool opted_in, creds, started;
    std::string start_error;
  };
  const Case cases[] = {{true, true, true, ""}, {true, false, false, ""}, {false, true, false, ""},
                        {true, true, true, "bridge gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.opted_in) + std::to_string(c.creds) + c.start_error);
    watch_ = std::make_shared<StandInWatch>();
    zalo_login::set_watch(watch_);
    zalo_optin::set_enabled(c.opted_in);
    watch_->set_credentials(c.creds);
    watch_->fail_start(c.start_error);
    ::testing::internal::CaptureStderr();
    zalo_login::resume_at_start(app_);
    EXPECT_TRUE(workers_done());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(watch_->calls().size(), c.started ? 1u : 0u);
    EXPECT_FALSE(watch_->started_on_main());
    EXPECT_EQ(log.find("zalo: auto-resume watch failed: bridge gone") != std::string::npos, !c.start_error.empty())
        << log;
  }
}

}  // namespace
}  // namespace ombrix
