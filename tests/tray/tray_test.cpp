// The status-bar menu and the application menu against the in-memory application: the texts at
// start and after every change, and what each item does.
#include "fake_app.hpp"
#include "grants.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "settings.hpp"
#include "tray.hpp"
#include "window.hpp"
#include "workspace.hpp"
#include "yoyo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace ombrix::tray {
namespace {

using platform::DialogAnswer;
using platform::FakeApp;
using platform::FakeStatusItems;

// A gate a stand-in waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard g(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    reached_ = true;
    cv_reached_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  bool wait_reached(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(m_);
    return cv_reached_.wait_for(g, limit, [&] { return reached_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_, cv_reached_;
  bool open_ = false, reached_ = false;
};

// What the actions call elsewhere, recorded; the opt-ins are plain flags that a failing store
// leaves unchanged.
struct StandIns {
  std::mutex m;
  bool computeruse = false;
  bool zalo = false;
  bool fail_stores = false;
  std::string watch_state = "idle";
  std::string last_error;
  nlohmann::json readiness = nlohmann::json::object();
  Status open_result;
  std::vector<std::string> calls;
  std::thread::id check_thread;
  std::shared_ptr<Gate> stop_gate;
  std::shared_ptr<Gate> last_error_gate;  // set_zalo_status waits here once

  void record(std::string call) {
    std::lock_guard g(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> recorded() {
    std::lock_guard g(m);
    return calls;
  }
};

Services services_of(const std::shared_ptr<StandIns>& s) {
  Services out;
  out.check_update = [s](const platform::AppHandle&, bool interactive) {
    {
      std::lock_guard g(s->m);
      s->check_thread = std::this_thread::get_id();
    }
    s->record(interactive ? "check interactive" : "check silent");
  };
  out.computeruse_enabled = [s] {
    std::lock_guard g(s->m);
    return s->computeruse;
  };
  out.set_computeruse_enabled = [s](bool on) {
    s->record(on ? "computeruse on" : "computeruse off");
    std::lock_guard g(s->m);
    if (!s->fail_stores) s->computeruse = on;
  };
  out.computeruse_readiness = [s] {
    s->record("readiness");
    std::lock_guard g(s->m);
    return s->readiness;
  };
  out.zalo_enabled = [s] {
    std::lock_guard g(s->m);
    return s->zalo;
  };
  out.set_zalo_enabled = [s](bool on) {
    s->record(on ? "zalo on" : "zalo off");
    std::lock_guard g(s->m);
    if (!s->fail_stores) s->zalo = on;
  };
  out.store_zalo_enabled = [s]() -> Status {
    s->record("store zalo");
    std::lock_guard g(s->m);
    if (s->fail_stores) return Error{"keyring locked"};
    return {};
  };
  out.switch_off_watch = [s] {
    s->record("switch off");
    return ZaloSwitchOff{7, 1};
  };
  out.stop_watch = [s](std::uint64_t off) {
    s->record("stop watch " + std::to_string(off));
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard g(s->m);
      gate = s->stop_gate;
    }
    if (gate) gate->wait();
    s->record("watch stopped");
  };
  out.watch_state = [s] {
    std::lock_guard g(s->m);
    return s->watch_state;
  };
  out.watch_last_error = [s] {
    std::shared_ptr<Gate> gate;
    std::string error;
    {
      std::lock_guard g(s->m);
      gate = std::exchange(s->last_error_gate, nullptr);
      error = s->last_error;
    }
    if (gate) gate->wait();
    return error;
  };
  out.open_zalo_login = [s](const platform::AppHandle&) {
    s->record("open zalo login");
    std::lock_guard g(s->m);
    return s->open_result;
  };
  return out;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_keychain(chain);
    yoyo::ENABLED = false;
    set_services(services_of(stand_ins));
  }
  void TearDown() override {
    yoyo::ENABLED = false;
    set_services(default_services());
  }

  void build() {
    ASSERT_TRUE(setup(app, context).ok());
    ASSERT_TRUE(setup_app_menu(app, context).ok());
  }
  FakeStatusItems& items() { return app->fake_status_items(); }
  std::string text(std::string_view id) { return items().text_of(id).value_or("<none>"); }
  void click(std::string_view id) { ASSERT_TRUE(items().click(id)) << id; }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& n : app->notifications()) out.emplace_back(n.title, n.body);
    return out;
  }
  bool wait_notes(std::size_t n) {
    return app->pump_until([&] { return app->notifications().size() >= n; }, std::chrono::seconds(20));
  }
  bool wait_calls(const std::string& call) {
    return app->pump_until(
        [&] {
          auto c = stand_ins->recorded();
          return std::find(c.begin(), c.end(), call) != c.end();
        },
        std::chrono::seconds(20));
  }

  std::shared_ptr<platform::MemoryKeychain> chain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  config::AppContext context = config::build_context(config::EmbeddedPages::builtin());
};

// ---- texts -------------------------------------------------------------------------------------

TEST(TrayTexts, ZaloStatusByState) {
  const std::pair<const char*, const char*> cases[] = {
      {"qr", "Zalo: đang chờ quét mã…"},
      {"scanned", "Zalo: đang chờ quét mã…"},
      {"logging_in", "Zalo: đang kết nối…"},
      {"watching", "Zalo: đang theo dõi ✓"},
      {"qr_expired", "Zalo: mã QR hết hạn — bấm để lấy mã mới"},
      {"qr_declined", "Zalo: đã từ chối đăng nhập — bấm để thử lại"},
      {"reconnecting", "Zalo: đang tự kết nối lại…"},
      {"disconnected", "Zalo: mất kết nối \u26A0\uFE0E — bấm để xem"},
      {"error", "Zalo: lỗi kết nối \u26A0\uFE0E — bấm để xem"},
      {"idle", "Zalo: chưa bật"},
      {"", "Zalo: chưa bật"},
      {"Watching", "Zalo: chưa bật"},
      {"watching ", "Zalo: chưa bật"},
      {"something-new", "Zalo: chưa bật"},
  };
  for (auto [state, expected] : cases) EXPECT_EQ(zalo_status_label(state), expected) << state;
  EXPECT_EQ(kZaloWatchingWarning, "Zalo: theo dõi OK nhưng KHÔNG gửi được \u26A0\uFE0E — bấm để xem");
}

// ---- building the menus ------------------------------------------------------------------------

TEST_F(Tray, StatusMenuInOrderWithThePicture) {
  build();
  auto icons = items().icons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, "main-tray");
  ASSERT_TRUE(icons[0].image.has_value());
  EXPECT_EQ(icons[0].image->width, 32);
  EXPECT_EQ(icons[0].image->height, 32);
  EXPECT_EQ(icons[0].image->rgba.size(), 32u * 32u * 4u);
  using E = FakeStatusItems::Entry;
  EXPECT_EQ(icons[0].entries, (std::vector<E>{
                                  {"tray-open", "Mở OmbrixPA", false},
                                  {"menu-check-update", "Kiểm tra cập nhật", false},
                                  {"", "", true},
                                  {"tray-workspace", "Thư mục làm việc của trợ lý…", false},
                                  {"tray-computeruse-toggle", "Bật điều khiển máy (beta)", false},
                                  {"tray-yoyo-toggle", "Bật Chế độ tự chạy (YOYO)", false},
                                  {"tray-zalo-toggle", "Bật theo dõi Zalo (beta)", false},
                                  {"tray-zalo-status", "Zalo: chưa bật", false},
                                  {"tray-clear-grants", "Xoá quyền đã cấp (hỏi lại từ đầu)", false},
                                  {"", "", true},
                                  {"tray-quit", "Thoát", false},
                              }));
}

TEST_F(Tray, LabelsAtStartFollowTheStoredState) {
  struct Case {
    bool computeruse, zalo;
    std::string state, last_error;
    std::string cu_label, zalo_label, status;
  };
  const Case cases[] = {
      {false, false, "idle", "", "Bật điều khiển máy (beta)", "Bật theo dõi Zalo (beta)", "Zalo: chưa bật"},
      {true, false, "idle", "", "Tắt điều khiển máy (beta)", "Bật theo dõi Zalo (beta)", "Zalo: chưa bật"},
      {false, true, "reconnecting", "", "Bật điều khiển máy (beta)", "Tắt theo dõi Zalo (beta)",
       "Zalo: đang tự kết nối lại…"},
      // At start the plain text, whatever the statistics say.
      {true, true, "watching", "upload failed", "Tắt điều khiển máy (beta)", "Tắt theo dõi Zalo (beta)",
       "Zalo: đang theo dõi ✓"},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<FakeApp>();
    {
      std::lock_guard g(stand_ins->m);
      stand_ins->computeruse = c.computeruse;
      stand_ins->zalo = c.zalo;
      stand_ins->watch_state = c.state;
      stand_ins->last_error = c.last_error;
    }
    ASSERT_TRUE(setup(fresh, context).ok());
    auto& it = fresh->fake_status_items();
    EXPECT_EQ(it.text_of(kComputerUse), c.cu_label);
    EXPECT_EQ(it.text_of(kYoyo), "Bật Chế độ tự chạy (YOYO)");  // the flag is off at every start
    EXPECT_EQ(it.text_of(kZalo), c.zalo_label);
    EXPECT_EQ(it.text_of(kZaloStatus), c.status);
    EXPECT_TRUE(fresh->state<ComputerUseMenu>() && fresh->state<YoyoMenu>() && fresh->state<ZaloMenu>() &&
                fresh->state<ZaloStatusMenu>());
  }
}

TEST_F(Tray, AFailedBuildStepIsReturnedAndNothingIsShown) {
  items().fail_item(std::string(kZalo), "out of widgets");
  Status s = setup(app, context);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "out of widgets");
  EXPECT_TRUE(items().icons().empty());
  EXPECT_EQ(app->state<ZaloMenu>(), nullptr);
  EXPECT_EQ(app->state<ZaloStatusMenu>(), nullptr);

  auto other = std::make_shared<FakeApp>();
  other->fake_status_items().fail_icon("no status area");
  EXPECT_EQ(setup(other, context).error(), "no status area");
  other->fake_app_menus().fail("no menu bar");
  EXPECT_EQ(setup_app_menu(other, context).error(), "no menu bar");
}

TEST_F(Tray, ApplicationMenu) {
  build();
  auto menu = app->fake_app_menus().menu();
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->about.name, context.package.name);
  EXPECT_EQ(menu->about.version, "1.2.2");
  EXPECT_EQ(menu->about.credits, std::string(context.package.description) + "\n" + settings::service().origin);
  ASSERT_TRUE(menu->about.icon.has_value());

  using K = platform::AppMenuEntry::Kind;
  using S = platform::StandardItem;
  auto show = [](const platform::AppMenuEntry& e) -> std::string {
    if (e.kind == K::Separator) return "---";
    if (e.kind == K::Custom) return e.id + " " + e.label;
    return "std" + std::to_string(static_cast<int>(e.standard)) + " " + e.label +
           (e.window.empty() ? "" : " [" + e.window + "]");
  };
  auto std_item = [](S s, std::string label = {}, std::string window = {}) {
    return "std" + std::to_string(static_cast<int>(s)) + " " + label + (window.empty() ? "" : " [" + window + "]");
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (auto& sub : menu->submenus) {
    std::vector<std::string> entries;
    for (auto& e : sub.entries) entries.push_back(show(e));
    got.emplace_back(sub.label, entries);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {"OmbrixPA",
                      {std_item(S::About, "Về OmbrixPA"), "---", "menu-check-update Kiểm tra cập nhật…",
                       std_item(S::Hide, "Ẩn OmbrixPA", "main"), "---", std_item(S::Quit, "Thoát OmbrixPA")}},
                     {"Chỉnh sửa",
                      {std_item(S::Undo), std_item(S::Redo), "---", std_item(S::Cut), std_item(S::Copy),
                       std_item(S::Paste), std_item(S::SelectAll)}},
                     {"Cửa sổ",
                      {std_item(S::Minimize), std_item(S::Maximize), "---",
                       std_item(S::CloseWindow, "Đóng cửa sổ")}},
                 }));

  // Its one custom item reaches the same handler as the status-bar item.
  ASSERT_TRUE(app->fake_app_menus().click(kCheckUpdate));
  ASSERT_TRUE(wait_calls("check interactive"));
  click(kCheckUpdate);
  app->pump_until([&] { return stand_ins->recorded().size() == 2; });
  EXPECT_EQ(stand_ins->recorded(), (std::vector<std::string>{"check interactive", "check interactive"}));
  std::lock_guard g(stand_ins->m);
  EXPECT_NE(stand_ins->check_thread, std::this_thread::get_id());
}

// ---- the Zalo status line ------------------------------------------------------------------------

TEST_F(Tray, ZaloStatusAndItsWarningVariant) {
  build();
  set_zalo_status(app, "watching", 1);
  app->pump();
  EXPECT_EQ(text(kZaloStatus), "Zalo: đang theo dõi ✓");
  {
    std::lock_guard g(stand_ins->m);
    stand_ins->last_error = "tải lên thất bại";
  }
  set_zalo_status(app, "watching", 2);
  app->pump();
  EXPECT_EQ(text(kZaloStatus), kZaloWatchingWarning);
  // Only "watching" shows the warning.
  set_zalo_status(app, "reconnecting", 3);
  app->pump();
  EXPECT_EQ(text(kZaloStatus), "Zalo: đang tự kết nối lại…");

  // From another thread: applied on the main thread.
  std::thread([&] { set_zalo_status(app, "qr", 4); }).join();
  EXPECT_EQ(text(kZaloStatus), "Zalo: đang tự kết nối lại…");
  app->pump();
  EXPECT_EQ(text(kZaloStatus), "Zalo: đang chờ quét mã…");

  items().fail_set_text("gone");
  ::testing::internal::CaptureStderr();
  set_zalo_status(app, "error", 5);
  app->pump();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray: zalo status update failed: gone\n");
  EXPECT_EQ(text(kZaloStatus), "Zalo: đang chờ quét mã…");
}

TEST_F(Tray, ZaloStatusBeforeSetupChangesNothingAndLogsNothing) {
  ::testing::internal::CaptureStderr();
  set_zalo_status(app, "watching", 1);
  set_zalo_label(app, true);
  app->pump();
  update_yoyo_label(app, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  build();
  EXPECT_EQ(text(kZaloStatus), "Zalo: chưa bật");
  EXPECT_EQ(text(kZalo), "Bật theo dõi Zalo (beta)");
}

TEST_F(Tray, AnEarlierChoicePostedLateDoesNotReplaceALaterOne) {
  build();
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard g(stand_ins->m);
    stand_ins->last_error_gate = gate;
  }
  // The first thread chooses its text for "watching", then is held before it posts.
  std::thread first([&] { set_zalo_status(app, "watching", 1); });
  ASSERT_TRUE(gate->wait_reached());
  std::thread([&] { set_zalo_status(app, "disconnected", 2); }).join();
  app->pump();
  EXPECT_EQ(text(kZaloStatus), "Zalo: mất kết nối \u26A0\uFE0E — bấm để xem");
  gate->open();
  first.join();
  app->pump();
  EXPECT_EQ(text(kZaloStatus), "Zalo: mất kết nối \u26A0\uFE0E — bấm để xem");
}

TEST_F(Tray, TwoThreadsReportingAlternatelyEndOnTheLastChoice) {
  build();
  const char* states[] = {"watching", "reconnecting"};
  std::mutex turn_m;
  std::condition_variable turn_cv;
  int turn = 0;
  constexpr int kRounds = 200;
  auto reporter = [&](int me) {
    for (int i = me; i < kRounds; i += 2) {
      std::unique_lock g(turn_m);
      turn_cv.wait(g, [&] { return turn == i; });
      set_zalo_status(app, states[i % 2], static_cast<std::uint64_t>(i + 1));
      ++turn;
      turn_cv.notify_all();
    }
  };
  std::thread a(reporter, 0), b(reporter, 1);
  // The main thread applies while they report.
  app->pump_until([&] {
    std::lock_guard g(turn_m);
    return turn == kRounds;
  });
  a.join();
  b.join();
  app->pump();
  EXPECT_EQ(text(kZaloStatus), zalo_status_label(states[(kRounds - 1) % 2]));
}

// ---- actions ---------------------------------------------------------------------------------

TEST_F(Tray, OpenShowsTheMainWindowAndQuitEndsWithZero) {
  build();
  platform::WindowOptions main;
  main.label = std::string(window::kMainLabel);
  main.visible = false;
  ASSERT_TRUE(app->create_window(main).ok());
  click(kOpen);
  app->pump();
  EXPECT_EQ(app->window_visible("main"), true);
  EXPECT_TRUE(app->window("main")->focused);
  EXPECT_EQ(app->quit_code(), std::nullopt);
  click(kQuit);
  EXPECT_EQ(app->quit_code(), 0);
}

TEST_F(Tray, UnknownIdsDoNothing) {
  build();
  for (const char* id : {"", "tray-opens", "TRAY-QUIT", "main-tray", "menu-check-update "}) items().deliver(id);
  app->pump();
  EXPECT_TRUE(app->notifications().empty());
  EXPECT_TRUE(app->dialogs().empty());
  EXPECT_EQ(app->quit_code(), std::nullopt);
  EXPECT_TRUE(stand_ins->recorded().empty());
}

TEST_F(Tray, ComputerUseToggle) {
  build();
  struct Case {
    bool fail_store;
    nlohmann::json readiness;
    std::string body;
  };
  const Case cases[] = {
      {false, {{"message", "Chưa cài trình điều khiển máy."}, {"ready", false}}, "Chưa cài trình điều khiển máy."},
      {false, {{"message", 42}}, "Đang chuẩn bị điều khiển máy tính."},
      {false, nlohmann::json::array(), "Đang chuẩn bị điều khiển máy tính."},
      // The label follows the new state even when storing it failed.
      {true, {{"message", "ok"}}, "ok"},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<FakeApp>();
    {
      std::lock_guard g(stand_ins->m);
      stand_ins->computeruse = false;
      stand_ins->fail_stores = c.fail_store;
      stand_ins->readiness = c.readiness;
      stand_ins->calls.clear();
    }
    ASSERT_TRUE(setup(fresh, context).ok());
    ASSERT_TRUE(fresh->fake_status_items().click(kComputerUse));
    EXPECT_EQ(fresh->fake_status_items().text_of(kComputerUse), "Tắt điều khiển máy (beta)");
    ASSERT_TRUE(fresh->pump_until([&] { return !fresh->notifications().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(fresh->notifications()[0].title, "Điều khiển máy (beta)");
    EXPECT_EQ(fresh->notifications()[0].body, c.body);
    EXPECT_EQ(stand_ins->recorded(), (std::vector<std::string>{"computeruse on", "readiness"}));
  }

  // Switching off: the label, the notification, no readiness check.
  {
    std::lock_guard g(stand_ins->m);
    stand_ins->computeruse = true;
    stand_ins->fail_stores = true;
    stand_ins->calls.clear();
  }
  click(kComputerUse);
  EXPECT_EQ(text(kComputerUse), "Bật điều khiển máy (beta)");
  EXPECT_EQ(notes(), (std::vector<std::pair<std::string, std::string>>{
                         {"Điều khiển máy (beta)",
                          "Đã tắt điều khiển máy tính. Trợ lý sẽ không thể thao tác trên máy của bạn."}}));
  EXPECT_EQ(stand_ins->recorded(), (std::vector<std::string>{"computeruse off"}));

  items().fail_set_text("gone");
  ::testing::internal::CaptureStderr();
  click(kComputerUse);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tray: computeruse label update failed: gone\n"), std::string::npos) << err;
}

const char kYoyoOnBody[] =
    "Đã bật Chế độ tự chạy (YOYO) cho phiên này. Trợ lý sẽ tự thao tác mà không hỏi từng bước; các lệnh nguy hiểm "
    "vẫn được chặn.";

TEST_F(Tray, YoyoAsksBeforeSwitchingOnAndOnlyYesSwitches) {
  build();
  app->script_message_answer(DialogAnswer::No);
  click(kYoyo);
  ASSERT_TRUE(app->pump_until([&] { return app->dialogs().size() == 1; }));
  // Give a wrong switch every chance to show.
  app->pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(yoyo::ENABLED);
  EXPECT_EQ(text(kYoyo), "Bật Chế độ tự chạy (YOYO)");
  EXPECT_TRUE(app->notifications().empty());

  const auto d = app->dialogs()[0].message;
  EXPECT_EQ(d.title, "Bật Chế độ tự chạy (YOYO)?");
  EXPECT_EQ(d.level, platform::DialogLevel::Warning);
  EXPECT_EQ(d.buttons, platform::DialogButtons::YesNo);
  EXPECT_EQ(d.text,
            "Khi bật Chế độ tự chạy (YOYO), trợ lý được phép TỰ mở và ghi file, chạy tác vụ, điều khiển máy và gửi "
            "file — mà KHÔNG hỏi xác nhận từng bước — trong phiên làm việc này.\n\nCác lệnh nguy hiểm (xoá hàng "
            "loạt, sudo, format đĩa…) vẫn LUÔN bị chặn và hỏi lại.\n\nChế độ tự tắt khi bạn đóng ứng dụng. Chỉ "
            "bật nếu bạn thực sự tin tưởng những việc đang giao.");

  app->script_message_answer(DialogAnswer::Yes);
  click(kYoyo);
  ASSERT_TRUE(wait_notes(1));
  app->pump();
  EXPECT_TRUE(yoyo::ENABLED);
  EXPECT_EQ(text(kYoyo), "Tắt Chế độ tự chạy (YOYO)");
  EXPECT_EQ(notes()[0], std::make_pair(std::string("Chế độ tự chạy (YOYO)"), std::string(kYoyoOnBody)));

  // Switching off never asks.
  click(kYoyo);
  EXPECT_FALSE(yoyo::ENABLED);
  EXPECT_EQ(text(kYoyo), "Bật Chế độ tự chạy (YOYO)");
  EXPECT_EQ(app->dialogs().size(), 2u);
  ASSERT_EQ(app->notifications().size(), 2u);
  EXPECT_EQ(notes()[1], std::make_pair(std::string("Chế độ tự chạy (YOYO)"),
                                       std::string("Đã tắt Chế độ tự chạy (YOYO). Trợ lý sẽ hỏi xác nhận lại "
                                                   "từng thao tác nhạy cảm.")));
}

TEST_F(Tray, TwoQuickYoyoClicksAskTwiceAndEachYesNotifies) {
  build();
  app->script_message_answer(DialogAnswer::Yes);
  app->script_message_answer(DialogAnswer::Yes);
  click(kYoyo);
  click(kYoyo);
  ASSERT_TRUE(wait_notes(2));
  app->pump();
  EXPECT_EQ(app->dialogs().size(), 2u);
  EXPECT_TRUE(yoyo::ENABLED);
  EXPECT_EQ(text(kYoyo), "Tắt Chế độ tự chạy (YOYO)");
}

TEST_F(Tray, YoyoSwitchedOffWhileItsLabelIsOnTheWayKeepsTheOffLabel) {
  build();
  app->script_message_answer(DialogAnswer::Yes);
  click(kYoyo);
  ASSERT_TRUE(app->pump_until([&] { return yoyo::ENABLED.load(); }));
  // The thread's label task may still be queued; a switch-off now must not be undone by it.
  click(kYoyo);
  app->pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(yoyo::ENABLED);
  EXPECT_EQ(text(kYoyo), "Bật Chế độ tự chạy (YOYO)");
}

TEST_F(Tray, ZaloSwitchOffShowsIdleAtOnceWhileTheStopIsSlow) {
  {
    std::lock_guard g(stand_ins->m);
    stand_ins->zalo = true;
    stand_ins->watch_state = "watching";
    stand_ins->stop_gate = std::make_shared<Gate>();
  }
  build();
  EXPECT_EQ(text(kZalo), "Tắt theo dõi Zalo (beta)");
  click(kZalo);
  ASSERT_TRUE(stand_ins->stop_gate->wait_reached());
  app->pump();
  EXPECT_EQ(text(kZalo), "Bật theo dõi Zalo (beta)");
  EXPECT_EQ(text(kZaloStatus), "Zalo: chưa bật");
  EXPECT_EQ(notes(), (std::vector<std::pair<std::string, std::string>>{
                         {"Theo dõi Zalo", "Đã tắt theo dõi tin nhắn Zalo."}}));
  EXPECT_EQ(stand_ins->recorded(), (std::vector<std::string>{"switch off", "zalo off", "stop watch 7"}));
  stand_ins->stop_gate->open();
  ASSERT_TRUE(wait_calls("store zalo"));
}

TEST_F(Tray, ZaloSwitchOnAndTheStatusLineOpenTheLoginWindow) {
  build();
  click(kZalo);
  click(kZaloStatus);
  EXPECT_EQ(stand_ins->recorded(), (std::vector<std::string>{"open zalo login", "open zalo login"}));
  EXPECT_TRUE(app->notifications().empty());
  EXPECT_EQ(text(kZalo), "Bật theo dõi Zalo (beta)");  // the login page switches it on

  {
    std::lock_guard g(stand_ins->m);
    stand_ins->open_result = Error{"no window"};
  }
  ::testing::internal::CaptureStderr();
  click(kZalo);
  click(kZaloStatus);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tray: open zalo login window failed: no window\ntray: open zalo status window failed: no window\n");
  EXPECT_EQ(notes(), (std::vector<std::pair<std::string, std::string>>{
                         {"Theo dõi Zalo", "Không mở được cửa sổ kết nối Zalo."}}));

  // The login page switching the watch on, from its own thread.
  std::thread([&] { set_zalo_label(app, true); }).join();
  app->pump();
  EXPECT_EQ(text(kZalo), "Tắt theo dõi Zalo (beta)");
}

TEST_F(Tray, TheZaloToggleDoesWhatItsLabelSaysWhateverTheKeychainSays) {
  struct Case {
    const char* name;
    bool label_on;   // what the label said when the menu was built
    bool stored_on;  // what the keychain says at the click
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // The page's enable has stored the opt-in but its start has not finished: the label still
      // offers to switch on, so the click opens the window instead of switching off.
      {"enabling", false, true, {"open zalo login"}},
      {"on, store unreadable", true, false, {"switch off", "zalo off", "stop watch 7", "watch stopped", "store zalo"}},
      {"on", true, true, {"switch off", "zalo off", "stop watch 7", "watch stopped", "store zalo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<FakeApp>();
    {
      std::lock_guard g(stand_ins->m);
      stand_ins->zalo = c.label_on;
      stand_ins->calls.clear();
    }
    build();
    {
      std::lock_guard g(stand_ins->m);
      stand_ins->zalo = c.stored_on;
    }
    click(kZalo);
    if (c.label_on) {
      ASSERT_TRUE(wait_calls("store zalo"));
    }
    EXPECT_EQ(stand_ins->recorded(), c.calls);
    EXPECT_EQ(text(kZalo), "Bật theo dõi Zalo (beta)");
  }
}

TEST_F(Tray, ClearGrantsEmptiesTheListAndSaysSoEvenWhenTheStoreFails) {
  build();
  grants::StoredGrant g{"relay_write_file", "/home/anna/docs", grants::Sensitivity::Write, std::nullopt, "x", 1, {}};
  grants::remember(g);
  ASSERT_EQ(grants::load().size(), 1u);
  click(kClearGrants);
  EXPECT_TRUE(grants::load().empty());

  grants::remember(g);
  chain->fail_writes(true);
  ::testing::internal::CaptureStderr();
  click(kClearGrants);
  (void)::testing::internal::GetCapturedStderr();
  chain->fail_writes(false);
  EXPECT_EQ(grants::load().size(), 1u);

  auto dialogs = app->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  for (const auto& d : dialogs) {
    EXPECT_EQ(d.message.title, "Quyền đã cấp");
    EXPECT_EQ(d.message.text, "Đã xoá các quyền đã cấp. Trợ lý sẽ hỏi lại khi cần thao tác trên máy của bạn.");
    EXPECT_EQ(d.message.buttons, platform::DialogButtons::OkCustom);
    EXPECT_EQ(d.message.ok_label, "Đóng");
  }
}

TEST_F(Tray, WorkspacePanelSetsTheChosenFolderAndCancelChangesNothing) {
  build();
  char pattern[] = "/tmp/ombrix-tray-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = std::filesystem::canonical(pattern);

  app->script_path_answer(std::nullopt);
  click(kWorkspace);
  ASSERT_TRUE(app->pump_until([&] { return app->dialogs().size() == 1; }));
  app->pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(app->dialogs()[0].kind, FakeApp::ShownDialog::Kind::PickFolder);
  EXPECT_EQ(app->dialogs()[0].title, "Chọn thư mục làm việc cho trợ lý");
  EXPECT_EQ(workspace::get(), std::nullopt);

  app->script_path_answer(base.string());
  click(kWorkspace);
  const std::string expected = (base / workspace::kFolderName).string();
  ASSERT_TRUE(app->pump_until([&] { return workspace::get() == expected; }));
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  // Nothing is said either way.
  EXPECT_TRUE(app->notifications().empty());
  EXPECT_EQ(app->dialogs().size(), 2u);
  std::filesystem::remove_all(base);
}

TEST_F(Tray, AFailedNotificationIsLogged) {
  app->fail_notify("no notification service");
  ::testing::internal::CaptureStderr();
  notify(app, "t", "b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray: notify failed: no notification service\n");
}

}  // namespace
}  // namespace ombrix::tray
