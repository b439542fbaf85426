// The status-bar menu's Zalo lines over the program's own watch and the stand-in bridge: the
// user's switch-off against every way the watch starts (the login window's commands, the resume
// at start-up, the supervision), with the slow step of each start held in the keychain while the
// user clicks; and the status line while states change on several threads.

#include "app_context.hpp"
#include "embedded_pages.hpp"
#include "outbox_probe.hpp"
#include "tray.hpp"
#include "zalo_fixture.hpp"
#include "zalo_login.hpp"
#include "zalo_optin.hpp"

namespace ombrix::test {
namespace {

using nlohmann::json;

// An in-memory keychain whose next read of one item is held: it takes the value when the read
// begins and gives it back only once the test lets it go, as a slow keychain would.
class SlowKeychain : public platform::MemoryKeychain {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    auto value = MemoryKeychain::get(service, account);
    std::unique_lock g(lock_);
    if (armed_ && account == item_) {
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return !held_; });
    }
    return value;
  }
  void hold_next_read(std::string item) {
    std::lock_guard g(lock_);
    item_ = std::move(item);
    armed_ = true;
  }
  bool wait_held() {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, 20s, [&] { return held_; });
  }
  void release() {
    std::lock_guard g(lock_);
    armed_ = false;
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::string item_;
  bool armed_ = false, held_ = false;
};

// The program's watch behind the login window's commands; each command's worker holds it, so
// once only the test and the installed copy do, every worker has ended.
class CountedWatch : public zalo_login::Watch {
 public:
  std::uint64_t ticket() override { return rz::start_ticket().switch_offs; }
  std::optional<Status> start(const platform::AppHandle& app, std::uint64_t ticket) override {
    return rz::start_watch(app, rz::StartTicket{ticket});
  }
  std::optional<Status> restart(const platform::AppHandle& app, std::uint64_t ticket,
                                const std::function<void()>& between) override {
    return rz::restart_watch(app, rz::StartTicket{ticket}, between);
  }
  bool running() override { return rz::watch_running(); }
  std::string state() override { return rz::watch_state(); }
  std::string detail() override { return rz::watch_detail(); }
  std::optional<std::string> qr() override { return rz::current_qr(); }
  json stats() override { return rz::watch_stats().to_json(); }
  void reconnect_now() override {
    rz::RECONNECT_ATTEMPT = 0;
    rz::RECONNECT_NOW = true;
  }
  bool resync_history() override { return rz::resync_history(); }
  void reset_cursor() override { rz::reset_cursor(); }
  bool has_credentials() override { return rz::load_creds().has_value(); }
  void no_session(const platform::AppHandle& app, std::uint64_t ticket) override {
    rz::report_no_session(app, rz::StartTicket{ticket});
  }
};

class SwitchOffTest : public ZaloTest {
 protected:
  void SetUp() override {
    ZaloTest::SetUp();
    slow = std::make_shared<SlowKeychain>();
    keychain = slow;
    platform::set_keychain(slow);
    watch = std::make_shared<CountedWatch>();
    zalo_login::set_watch(watch);
    rz::set_status_listener(tray::set_zalo_status);
    zalo_login::set_label_listener(tray::update_zalo_label);
    put("zalo_capture_scope", "all-v1");
  }
  void TearDown() override {
    slow->release();
    rz::set_status_listener({});
    zalo_login::set_label_listener({});
    zalo_login::set_watch(nullptr);
    stop();
    app->end_loop();
    ZaloTest::TearDown();
  }

  void build_menu() { ASSERT_TRUE(tray::setup(app, context)); }
  std::string label() { return app->fake_status_items().text_of(tray::kZalo).value_or("<none>"); }
  void click_toggle() { ASSERT_TRUE(app->fake_status_items().click(tray::kZalo)); }
  std::string status() { return app->fake_status_items().text_of(tray::kZaloStatus).value_or("<none>"); }
  bool workers_done() {
    return app->pump_until([&] { return watch.use_count() == 2; }, 20s);
  }
  int alive(ZaloControl& control) {
    int n = 0;
    for (pid_t pid : control.pids())
      if (process_alive(pid)) ++n;
    return n;
  }
  void run_watching(ZaloControl& control) {
    put("zalo_watch_enabled", "1");
    ASSERT_TRUE(start());
    ASSERT_EQ(control.wait_bridges(1), 0);
  }
  // A new application (its menu not built yet) whose outbox is the test's folder.
  void fresh_app() {
    app->end_loop();  // the status line's updates queued on it hold it
    app = std::make_shared<platform::FakeApp>();
    outbox_probe::use_folder(*app, data_dir.string());
  }

  std::shared_ptr<SlowKeychain> slow;
  std::shared_ptr<CountedWatch> watch;
  config::AppContext context = config::build_context(config::EmbeddedPages::builtin());
};

TEST_F(SwitchOffTest, ASwitchOffDuringAnyStartIsFinal) {
  struct Route {
    const char* name;
    bool running;            // a watch runs before the route starts
    bool opted_in;           // the opt-in when the menu is built
    const char* held;        // the keychain read the route is held at while the user clicks
    std::function<void()> begin;
    bool click_opens_window;  // the label still offers to switch on: the click opens the window
  };
  const Route routes[] = {
      {"resume at start", false, true, "zalo_watch_enabled",
       [this] {
         put("zalo_session", R"({"imei":"i","cookie":{},"userAgent":"u"})");
         zalo_login::resume_at_start(app);
       },
       false},
      {"resume at start, the session read slow", false, true, "zalo_session",
       [this] {
         put("zalo_session", R"({"imei":"i","cookie":{},"userAgent":"u"})");
         zalo_login::resume_at_start(app);
       },
       false},
      {"the page's enable", false, false, "zalo_capture_scope",
       [this] { zalo_login::zalo_enable_and_start(app, zalo_login::kLabel, [](Result<json>) {}); }, true},
      {"reconnect", true, true, "zalo_capture_scope",
       [this] { ASSERT_TRUE(zalo_login::zalo_reconnect(app, zalo_login::kLabel)); }, false},
      {"resync that falls back to a restart", true, true, "zalo_capture_scope",
       [this] { ASSERT_TRUE(zalo_login::zalo_resync_history(app, zalo_login::kLabel)); }, false},
  };
  auto t = rz::timings();
  t.request_old_timeout = 100ms;
  rz::set_timings_for_tests(t);
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    ZaloControl control("none");  // no replies: the resync's requests fail
    fresh_app();
    if (r.opted_in) put("zalo_watch_enabled", "1");
    if (r.running) {
      ASSERT_TRUE(start());
      ASSERT_EQ(control.wait_bridges(1), 0);
    }
    build_menu();
    const std::size_t before = control.count();
    slow->hold_next_read(r.held);
    r.begin();
    ASSERT_TRUE(slow->wait_held());
    click_toggle();
    slow->release();
    ASSERT_TRUE(workers_done());
    if (r.click_opens_window) {
      // The click opened the window: the enable went through and everything says "on".
      EXPECT_TRUE(app->has_window(zalo_login::kLabel));
      EXPECT_TRUE(app->pump_until([&] { return label() == tray::zalo_label(true); }));
      EXPECT_TRUE(rz::watch_running());
      EXPECT_EQ(item("zalo_watch_enabled"), "1");
      EXPECT_TRUE(wait_until([&] { return alive(control) == 1; }));
    } else {
      EXPECT_TRUE(app->pump_until([&] { return rz::watch_state() == "idle" && !rz::watch_running(); }, 20s))
          << rz::watch_state();
      EXPECT_TRUE(wait_until([&] { return !item("zalo_watch_enabled"); }));
      EXPECT_EQ(label(), tray::zalo_label(false));
      EXPECT_TRUE(wait_until([&] { return alive(control) == 0; }));
      EXPECT_EQ(control.count(), before) << "a bridge ran after the switch-off";
    }
    stop();
    ASSERT_TRUE(keychain->remove(build::keychain_service, "zalo_watch_enabled"));
  }
}

TEST_F(SwitchOffTest, ReconnectRightAfterASwitchOffBringsNothingBack) {
  for (bool reconnecting : {false, true}) {
    SCOPED_TRACE(reconnecting ? "while reconnecting" : "while connected");
    ZaloControl control("echo");
    fresh_app();
    run_watching(control);
    if (reconnecting) {
      auto t = rz::timings();
      t.ladder_second = 1s;
      rz::set_timings_for_tests(t);
      ASSERT_TRUE(wait_until([] { return rz::watch_state() == "watching"; }));
      control.send(0, {{"cmd", "exit"}, {"code", 0}});
      ASSERT_TRUE(wait_until([] { return rz::watch_state() == "reconnecting"; })) << rz::watch_state();
    }
    build_menu();
    click_toggle();  // "Tắt theo dõi Zalo", then "Kết nối lại" before the page polls again
    ASSERT_TRUE(zalo_login::zalo_reconnect(app, zalo_login::kLabel));
    ASSERT_TRUE(zalo_login::zalo_resync_history(app, zalo_login::kLabel));
    ASSERT_TRUE(workers_done());
    EXPECT_TRUE(wait_until([] { return rz::watch_state() == "idle" && !rz::watch_running(); }));
    EXPECT_TRUE(wait_until([&] { return alive(control) == 0; }));
    EXPECT_EQ(control.count(), 1u);
    // The switch-off's keychain write runs on the menu's worker: done before the next round.
    EXPECT_TRUE(wait_until([&] { return !item("zalo_watch_enabled"); }));
    auto t = rz::timings();
    t.ladder_second = 10ms;
    rz::set_timings_for_tests(t);
  }
}

TEST_F(SwitchOffTest, TheSupervisionRespawnsNoBridgeOnceTheUserSwitchedOff) {
  ZaloControl control("echo");
  run_watching(control);
  ASSERT_TRUE(wait_until([] { return rz::watch_state() == "watching"; }));
  // The switch-off is counted; its stop is slow to come (it waits behind another start).
  const rz::SwitchOff off = rz::switch_off();
  const pid_t first = control.pid(0);
  control.send(0, {{"cmd", "signal"}, {"sig", 9}});
  ASSERT_TRUE(wait_until([&] { return !process_alive(first); }));
  // The usual first back-off is 5 to 6 ladder steps of 10 ms: far below this.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(control.count(), 1u) << "a bridge came back after the switch-off";
  EXPECT_NE(rz::watch_state(), "reconnecting");
  off_main([off] { rz::stop_watch(off); });
  EXPECT_EQ(rz::watch_state(), "idle");
  EXPECT_FALSE(rz::watch_running());
}

TEST_F(SwitchOffTest, ASwitchOffFollowedBySwitchingOnAgainEndsOn) {
  ZaloControl control("echo");
  run_watching(control);
  // Off, then on again at once: the later wish wins whichever worker gets there first.
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop first" : "start first");
    const rz::SwitchOff off = rz::switch_off();
    const rz::StartTicket again = rz::start_ticket();
    platform::AppHandle handle = app;
    if (stop_first) off_main([off] { rz::stop_watch(off); });
    auto started = off_main([handle, again] { return rz::start_watch(handle, again); });
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(*started);
    if (!stop_first) off_main([off] { rz::stop_watch(off); });
    EXPECT_TRUE(rz::watch_running());
    EXPECT_NE(rz::watch_state(), "idle");
    EXPECT_TRUE(wait_until([&] { return alive(control) == 1; }));
  }
}

// ---- the status line -------------------------------------------------------------------------

TEST_F(SwitchOffTest, TheStatusLineShowsTheNewestStateHoweverLateItIsTold) {
  ZaloControl control("echo");
  fresh_app();
  ASSERT_TRUE(start());  // from here on the watch tells this application's menu
  stop();
  build_menu();
  auto status = [&] { return app->fake_status_items().text_of(tray::kZaloStatus).value_or("<none>"); };

  // A state set first and told last: its thread is held between the two.
  std::mutex m;
  std::condition_variable cv;
  bool hold = true, held = false;
  rz::set_status_listener([&](const platform::AppHandle& a, const std::string& state, std::uint64_t n) {
    if (state == "reconnecting") {
      std::unique_lock g(m);
      if (hold) {
        held = true;
        cv.notify_all();
        cv.wait(g, [&] { return !hold; });
      }
    }
    tray::set_zalo_status(a, state, n);
  });
  std::thread first([] { rz::set_state("reconnecting"); });
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return held; }));
  }
  std::thread([] { rz::set_state("watching"); }).join();
  app->pump();
  EXPECT_EQ(status(), tray::zalo_status_label("watching"));
  {
    std::lock_guard g(m);
    hold = false;
  }
  cv.notify_all();
  first.join();
  app->pump();
  EXPECT_EQ(rz::watch_state(), "watching");
  EXPECT_EQ(status(), tray::zalo_status_label("watching"));

  // Two threads changing the state at once, the menu applying as they go: it ends on the state.
  rz::set_status_listener(tray::set_zalo_status);
  for (int round = 0; round < 200; ++round) {
    std::thread a([] { rz::set_state("reconnecting"); });
    std::thread b([] { rz::set_state("disconnected"); });
    app->pump();
    a.join();
    b.join();
    app->pump();
    ASSERT_EQ(status(), tray::zalo_status_label(rz::watch_state())) << "round " << round;
  }
}

// ---- the switch-off's own line, a switch-off that cannot be stored, no session, the quit ------

TEST_F(SwitchOffTest, AfterTheSwitchOffTheLineNeverShowsAStateOfTheDyingWatch) {
  auto t = rz::timings();
  t.consumer_wait = 5ms;
  rz::set_timings_for_tests(t);
  ZaloControl control("none");  // the login stays pending: the events below set the states
  put("zalo_watch_enabled", "1");
  build_menu();
  // Each round drives the watch into one state, then keeps its consumer setting states while the
  // user clicks "Tắt".
  const std::vector<std::pair<const char*, json>> states = {
      {"logging_in", nullptr},
      {"qr", {{"event", "qr"}, {"image", "data:,x"}}},
      {"scanned", {{"event", "qr_scanned"}}},
      {"qr_expired", {{"event", "qr_expired"}}},
      {"qr_declined", {{"event", "qr_declined"}}},
      {"watching", {{"event", "listener_connected"}}},
      {"disconnected", {{"event", "listener_closed"}, {"code", 1006}, {"description", "Abnormal"}}},
  };
  std::string burst;
  for (int i = 0; i < 20; ++i)
    burst += json({{"event", i % 2 ? "listener_connected" : "listener_closed"}}).dump() + "\n";
  const std::string idle = tray::zalo_status_label("idle");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 56;  // sanitizer builds run each round many times slower
#else
  constexpr int kRounds = 200;
#endif
  for (int round = 0; round < kRounds; ++round) {
    const auto& [state, event] = states[static_cast<std::size_t>(round) % states.size()];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + " " + state);
    tray::update_zalo_label(app, true);
    const std::size_t bridges = control.count();
    ASSERT_TRUE(start());
    const int bridge = control.wait_bridges(bridges + 1);
    ASSERT_GE(bridge, 0);
    // The login request is written after the watch says "logging_in": an event sent before it
    // would be overtaken by that state.
    ASSERT_FALSE(control.wait_stdin(bridge, 1).empty());
    if (!event.is_null()) control.write_line(bridge, event);
    ASSERT_TRUE(app->pump_until([&] { return rz::watch_state() == state; }, 20s)) << rz::watch_state();
    control.write_raw(bridge, burst);
    const std::size_t before = app->fake_status_items().texts_set(tray::kZaloStatus).size();
    click_toggle();
    ASSERT_TRUE(app->pump_until([&] { return !rz::watch_running(); }, 20s));
    app->pump_until([] { return false; }, 20ms);  // whatever was told late has arrived
    const auto texts = app->fake_status_items().texts_set(tray::kZaloStatus);
    ASSERT_GT(texts.size(), before);
    for (std::size_t i = before; i < texts.size(); ++i) ASSERT_EQ(texts[i], idle) << "text " << i;
    ASSERT_EQ(status(), idle);
    ASSERT_EQ(rz::watch_state(), "idle");
  }
}

TEST_F(SwitchOffTest, ASwitchOffThatCannotBeStoredIsToldAndHoldsOnceStored) {
  zalo_optin::set_retry_pause_for_tests(20ms);
  ZaloControl control("echo");
  put("zalo_session", R"({"imei":"i","cookie":{},"userAgent":"u"})");
  run_watching(control);
  build_menu();
  slow->fail_writes(true);
  click_toggle();
  const std::string told(zalo_optin::kOffNotStored);
  ASSERT_TRUE(app->pump_until(
      [&] {
        for (const auto& n : app->notifications())
          if (n.title == "Theo dõi Zalo" && n.body == told) return true;
        return false;
      },
      20s));
  EXPECT_EQ(label(), tray::zalo_label(false));
  EXPECT_EQ(status(), tray::zalo_status_label("idle"));
  EXPECT_EQ(item("zalo_watch_enabled"), "1");
  // The window learns it from the record it polls, with the opt-in as the program knows it.
  auto stats = zalo_login::zalo_watch_stats(zalo_login::kLabel);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["enabled"], false);
  EXPECT_EQ((*stats)["optin_error"], told);
  EXPECT_TRUE(wait_until([&] { return alive(control) == 0; }));

  // The keychain works again: the retry stores the switch-off, and the next start stays off.
  slow->fail_writes(false);
  ASSERT_TRUE(wait_until([&] { return !item("zalo_watch_enabled"); }));
  EXPECT_TRUE(wait_until([] { return zalo_optin::store_error().empty(); }));
  fresh_app();
  zalo_login::resume_at_start(app);
  app->pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(rz::watch_running());
  EXPECT_EQ(control.count(), 1u);
}

TEST_F(SwitchOffTest, OptedInWithoutAUsableSessionShowsTheErrorAndReconnectLogsInAnew) {
  for (const char* stored : {"", "not json"}) {
    SCOPED_TRACE(*stored ? "unreadable" : "missing");
    ZaloControl control("echo");
    fresh_app();
    put("zalo_watch_enabled", "1");
    if (*stored) put("zalo_session", stored);
    build_menu();
    ASSERT_EQ(label(), tray::zalo_label(true));
    zalo_login::resume_at_start(app);
    ASSERT_TRUE(app->pump_until([&] { return label() == tray::zalo_label(false); }, 20s)) << label();
    EXPECT_EQ(rz::watch_state(), "error");
    EXPECT_EQ(rz::watch_detail(), "chưa có phiên đăng nhập Zalo dùng được trên máy này");
    EXPECT_TRUE(app->pump_until([&] { return status() == tray::zalo_status_label("error"); }));
    EXPECT_FALSE(rz::watch_running());
    EXPECT_EQ(control.count(), 0u);
    // "Kết nối lại": a new login (without a session: the QR way), and the toggle offers "Tắt".
    ASSERT_TRUE(zalo_login::zalo_reconnect(app, zalo_login::kLabel));
    ASSERT_EQ(control.wait_bridges(1), 0);
    EXPECT_TRUE(app->pump_until([&] { return label() == tray::zalo_label(true); }, 20s));
    const auto lines = control.wait_stdin(0, 1);
    ASSERT_FALSE(lines.empty());
    const json login = json::parse(lines[0]);
    EXPECT_EQ(login["method"], "login");
    EXPECT_FALSE(login["params"].contains("creds"));
    stop();
    ASSERT_TRUE(workers_done());
    ASSERT_TRUE(wait_until([&] { return alive(control) == 0; }));
    ASSERT_TRUE(keychain->remove(build::keychain_service, "zalo_session"));
  }
}

TEST_F(SwitchOffTest, AfterTheQuitsStopNoRouteStartsABridge) {
  ZaloControl control("none");  // the login stays pending while the quit comes
  put("zalo_session", R"({"imei":"i","cookie":{},"userAgent":"u"})");
  run_watching(control);
  build_menu();
  ASSERT_EQ(control.wait_stdin(0, 1).size(), 1u);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(off_main([] { return rz::end_for_quit(10s); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the pending login held the stop";
  EXPECT_TRUE(wait_until([&] { return alive(control) == 0; }));
  // The page's enable, "Kết nối lại" and "Lấy lại tin nhắn cũ", and the resume, after the quit.
  zalo_login::zalo_enable_and_start(app, zalo_login::kLabel, [](Result<json>) {});
  ASSERT_TRUE(zalo_login::zalo_reconnect(app, zalo_login::kLabel));
  ASSERT_TRUE(zalo_login::zalo_resync_history(app, zalo_login::kLabel));
  zalo_login::resume_at_start(app);
  ASSERT_TRUE(workers_done());
  app->pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(rz::watch_running());
  EXPECT_EQ(control.count(), 1u);
  EXPECT_EQ(rz::watch_state(), "idle");
}

TEST_F(SwitchOffTest, ARequestAfterTheStopFailsAtOnce) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  // The stop as it runs: flag, input closed, pending table cleared; a request comes after it.
  auto& shared = session->shared();
  shared.stop = true;
  shared.close_input();
  shared.clear_pending();
  const auto began = std::chrono::steady_clock::now();
  auto reply = session->request("login", json::object(), 20s);
  EXPECT_FALSE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(SwitchOffTest, TheWarningFollowsTheOutboxError) {
  ZaloControl control("echo");
  run_watching(control);
  build_menu();
  ASSERT_TRUE(app->pump_until([&] { return status() == tray::zalo_status_label("watching"); }, 20s));
  msg_outbox::record_failure("máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại");
  EXPECT_TRUE(app->pump_until([&] { return status() == std::string(tray::kZaloWatchingWarning); }, 20s)) << status();
  msg_outbox::record_failure("");
  EXPECT_TRUE(app->pump_until([&] { return status() == tray::zalo_status_label("watching"); }, 20s)) << status();
}

}  // namespace
}  // namespace ombrix::test
