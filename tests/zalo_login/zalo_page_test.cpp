// The Zalo login page in a real window, driven by a stand-in watch: consent, the QR login, the
// live states and the delivery panel, the automatic close, and texts from the program shown as
// text only.
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "support/command_output.hpp"
#include "support/shell_fixture.hpp"
#include "zalo_login.hpp"
#include "zalo_login/standin_watch.hpp"
#include "zalo_optin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using test::StandInWatch;

const std::string kMissingBridge =
    "Bản cài đặt này thiếu trình theo dõi Zalo. Hãy cập nhật OmbrixPA lên bản mới nhất rồi thử lại (ombrix-zalo).";

class ZaloPage : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    watch_ = std::make_shared<StandInWatch>();
    zalo_login::set_watch(watch_);
  }
  void TearDown() override {
    watch_->release();
    zalo_login::set_watch(nullptr);
    ShellFixture::TearDown();
  }

  void open_page() {
    ASSERT_TRUE(on_main<Status>([&] { return zalo_login::open(app_); }));
    ASSERT_TRUE(wait_for_script(label(), "return document.readyState === 'complete' && !!window.ombrix;",
                                kPageLoadLimit));
  }
  static std::string label() { return std::string(zalo_login::kLabel); }

  std::string text_of(const std::string& id) {
    auto r = eval(label(), "return document.getElementById(" + nlohmann::json(id).dump() + ").textContent;");
    return r ? r.value().get<std::string>() : "(" + r.error() + ")";
  }
  // Waits until the element's text is `text` (polls come every 1.2 s).
  bool wait_text(const std::string& id, const std::string& text) {
    return wait_for_script(label(),
                           "return document.getElementById(" + nlohmann::json(id).dump() + ").textContent === " +
                               nlohmann::json(text).dump() + ";",
                           20s);
  }
  nlohmann::json js(const std::string& body) {
    auto r = eval(label(), body);
    EXPECT_TRUE(r) << r.error();
    return r ? r.value() : nlohmann::json();
  }
  // Clicked after the script has returned: a click may close the window under the script.
  void click(const std::string& id) {
    js("const b = document.getElementById(" + nlohmann::json(id).dump() + "); setTimeout(() => b.click(), 0); return true;");
  }
  std::string status_look() { return js("return document.getElementById('status').className;").get<std::string>(); }

  std::shared_ptr<StandInWatch> watch_;
};

TEST_F(ZaloPage, ConsentThenQrThenScanThenConnectedAndTheWindowClosesByItself) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    open_page();
    EXPECT_EQ(js("return [document.getElementById('consent-view').hidden, document.getElementById('qr-view').hidden];"),
              nlohmann::json::array({false, true}));

    // No bridge installed: the start's text is shown, the buttons work again, the opt-in is gone.
    watch_->fail_start(kMissingBridge);
    click("accept");
    EXPECT_TRUE(wait_text("consent-err", "Không bật được: " + kMissingBridge));
    EXPECT_EQ(js("const a = document.getElementById('accept'), c = document.getElementById('cancel');"
                 "return [a.disabled, c.disabled, a.textContent];"),
              nlohmann::json::array({false, false, "Đồng ý & tiếp tục"}));
    EXPECT_FALSE(zalo_optin::is_enabled());
    EXPECT_FALSE(js("return document.getElementById('consent-view').hidden;").get<bool>());

    // The user tries again once the bridge is there.
    watch_->fail_start("");
    watch_->set("logging_in", true);
    click("accept");
    EXPECT_TRUE(wait_for_script(label(), "return document.getElementById('qr-view').hidden === false;", 20s));
    EXPECT_TRUE(zalo_optin::is_enabled());
    EXPECT_TRUE(wait_text("status", "Đang kết nối Zalo…"));

    const std::string qr =
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    watch_->set("qr", true, qr);
    EXPECT_TRUE(wait_text("status", "Mở Zalo trên điện thoại → Cài đặt → Quét mã QR để đăng nhập."));
    EXPECT_EQ(js("const i = document.querySelector('#qr-slot img'); return i ? [i.getAttribute('src'), i.alt] : null;"),
              nlohmann::json::array({qr, "Mã QR Zalo"}));
    EXPECT_EQ(text_of("qr-sub"), "Quét mã QR bên dưới bằng ứng dụng Zalo trên điện thoại.");

    // Scanning clears the held QR.
    watch_->set("scanned", true);
    EXPECT_TRUE(wait_text("status", "Đã quét mã. Vui lòng xác nhận đăng nhập trên điện thoại…"));
    EXPECT_EQ(js("return !!document.querySelector('#qr-slot .spinner') && !document.querySelector('#qr-slot img');"),
              true);
    EXPECT_TRUE(js("return document.getElementById('deliv').hidden;").get<bool>());

    watch_->set_stats({{"seen", 2}, {"malformed", 0}, {"skipped", 0}, {"delivered", 2}, {"failed", 0}, {"last_error", ""}});
    watch_->set("watching", true);
    EXPECT_TRUE(wait_text("status", "✅ Đã kết nối! OmbrixPA đang theo dõi tin nhắn Zalo của bạn."));
    EXPECT_EQ(status_look(), "status ok");
    EXPECT_EQ(text_of("hint"), "Bạn có thể đóng cửa sổ này.");
    EXPECT_NE(text_of("deliv").find("Đường truyền thông suốt"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return !app_->has_window(label()); }, 20s)) << "the window stayed open";
    EXPECT_TRUE(watch_->running());
  });
}

TEST_F(ZaloPage, TextsFromTheProgramAreShownLiterally) {
  zalo_optin::set_enabled(true);
  const std::string detail = "<img src=x onerror=\"window.hit=1\"><b>1006</b>";
  const std::string error = "<script>window.hit=2</script>& 'quoted' \"too\"";
  watch_->set("disconnected", true);
  watch_->set_detail(detail);
  watch_->set_stats({{"seen", 4}, {"malformed", 1}, {"skipped", 0}, {"delivered", 0}, {"failed", 3}, {"last_error", error}});
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    open_page();  // opted in: straight to the live view
    EXPECT_TRUE(wait_text("status", "Kết nối đã ngắt (" + detail + "). Bấm “Kết nối lại” để thử lại."));
    EXPECT_EQ(status_look(), "status warn");
    EXPECT_EQ(js("return [document.querySelectorAll('#status *').length, document.querySelectorAll('#deliv img, "
                 "#deliv script, #deliv b').length, window.hit === undefined];"),
              nlohmann::json::array({0, 0, true}));
    EXPECT_EQ(js("return Array.from(document.querySelectorAll('#deliv .line')).map(l => [l.children[0].textContent, "
                 "l.children[1].textContent, l.children[1].classList.contains('bad')]);"),
              nlohmann::json::parse(R"([["Tin nhắn nhận từ Zalo","4",false],["Tin không đọc được","1",true],
                                        ["Gửi không thành công","3",true]])"));
    EXPECT_EQ(js("const v = document.querySelector('#deliv .verdict'); return v ? [v.className, v.textContent] : null;"),
              nlohmann::json::array({"verdict err", "Không gửi được tin lên OmbrixPA: " + error}));
    EXPECT_FALSE(js("return document.getElementById('retry-row').hidden;").get<bool>());
    EXPECT_FALSE(js("return document.getElementById('resync-row').hidden;").get<bool>());
  });
}

TEST_F(ZaloPage, StatesAndVerdictsFollowTheWatch) {
  zalo_optin::set_enabled(true);
  struct Case {
    const char* state;
    const char* detail;
    nlohmann::json stats;
    std::string status;
    std::string look;
    nlohmann::json verdict;  // [class, text], or null for no verdict box, or false for no panel
  };
  const nlohmann::json healthy = {{"seen", 10}, {"malformed", 0}, {"skipped", 0}, {"delivered", 10}, {"failed", 0}, {"last_error", ""}};
  auto with = [&](nlohmann::json patch) {
    nlohmann::json s = healthy;
    s.update(patch);
    return s;
  };
  const std::string connected = "✅ Đã kết nối! OmbrixPA đang theo dõi tin nhắn Zalo của bạn.";
  const Case cases[] = {
      {"watching", "", with({{"seen", 0}, {"delivered", 0}}), connected, "status ok",
       {"verdict warn",
        "Đã kết nối nhưng chưa nhận được tin nhắn nào. Nhờ ai đó nhắn thử một tin vào Zalo này để kiểm tra."}},
      {"watching", "", with({{"malformed", 10}, {"delivered", 0}}), connected, "status ok",
       {"verdict err",
        "Có nhận tin từ Zalo nhưng không đọc được tin nào. Nhiều khả năng Zalo đã đổi định dạng dữ liệu — hãy cập nhật "
        "OmbrixPA lên bản mới nhất."}},
      {"watching", "", with({{"skipped", 10}, {"delivered", 0}}), connected, "status ok",
       {"verdict warn",
        "Mọi tin nhận được đều bị coi là đã xử lý từ trước nên không có gì được lưu. Bấm “Lấy lại tin nhắn cũ” bên "
        "dưới để đọc lại lịch sử từ đầu."}},
      {"watching", "", with({{"skipped", 2}, {"delivered", 0}}), connected, "status ok",
       {"verdict warn",
        "Có nhận tin nhưng chưa ghi được tin nào lên OmbrixPA. Hãy kiểm tra kết nối mạng và đăng nhập OmbrixPA trên "
        "máy này."}},
      {"watching", "", with({{"last_error", "HTTP 503"}}), connected, "status ok",
       {"verdict warn", "Không gửi được tin lên OmbrixPA: HTTP 503"}},
      {"watching", "", with({{"failed", 3}}), connected, "status ok",
       {"verdict ok", "Đường truyền thông suốt: tin nhắn Zalo đang được theo dõi và tóm tắt."}},
      {"disconnected", "ws closed: Abnormal closure", healthy, "Mất kết nối mạng. Kiểm tra Internet rồi bấm “Kết nối lại”.",
       "status warn", nullptr},
      {"error", "Abnormal", healthy, "Không kết nối được. Mất kết nối mạng. Kiểm tra Internet rồi bấm “Kết nối lại”.",
       "status err", nullptr},
      {"disconnected", "Duplicate connection",  healthy,
       "Zalo Web vừa được mở ở nơi khác (trình duyệt hoặc máy khác) nên phiên theo dõi bị ngắt. Hãy đóng Zalo Web ở đó "
       "rồi bấm “Kết nối lại”.",
       "status warn", nullptr},
      {"disconnected", "Kick", healthy, "Zalo đã đóng phiên đăng nhập này. Bấm “Kết nối lại” để đăng nhập lại.",
       "status warn", nullptr},
      {"disconnected", "", healthy, "Kết nối đã ngắt. Bấm “Kết nối lại” để thử lại.", "status warn", nullptr},
      {"reconnecting", "4000", healthy,
       "Đang tự kết nối lại… Kết nối đã ngắt (4000). Bấm “Kết nối lại” để thử lại. (bấm “Kết nối lại” để thử ngay)",
       "status warn", nullptr},
      {"qr_expired", "", healthy, "Mã QR đã hết hạn. Bấm “Kết nối lại” để lấy mã mới.", "status warn", false},
      {"qr_declined", "", healthy,
       "Yêu cầu đăng nhập đã bị từ chối trên điện thoại. Bấm “Kết nối lại” để lấy mã QR mới.", "status warn", false},
  };
  // Watching and healthy from the start: no close is scheduled, since the page never saw another
  // state before the watching cases.
  watch_->set_stats(cases[0].stats);
  watch_->set(cases[0].state, true);
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    open_page();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.state) + " " + c.detail + " " + c.stats.dump());
      watch_->set_stats(c.stats);
      watch_->set_detail(c.detail);
      watch_->set(c.state, true);
      const nlohmann::json expected = {c.status, c.look, c.verdict};
      nlohmann::json seen;
      const bool shown = wait_for_script(
          label(),
          "const p = document.getElementById('deliv'), s = document.getElementById('status');"
          "const v = p.querySelector('.verdict');"
          "window.seen = [s.textContent, s.className, p.hidden ? false : (v ? [v.className, v.textContent] : null)];"
          "return JSON.stringify(window.seen) === " + nlohmann::json(expected.dump()).dump() + ";",
          20s);
      EXPECT_TRUE(shown) << js("return window.seen;").dump();
    }
    // Opened onto a running, healthy watch: no close was scheduled.
    EXPECT_TRUE(on_main<bool>([&] { return app_->has_window(label()); }));
  });
}

// Every view of the page in the real window at its size and at its minimum size: nothing
// scrolls. With OMBRIX_ZALO_SHOTS naming a folder, each view is also saved there as a PNG.
TEST_F(ZaloPage, EveryViewFitsTheWindowAtItsSizeAndAtItsMinimum) {
  const char* shots = std::getenv("OMBRIX_ZALO_SHOTS");
  const std::string qr = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAIQAAACECAAAAAB0L9x7AAABT0lEQVR42u3azQ6EMAhGUd//pWe2xsgHVG2huS4bw5wFKT/j8SvwHCBAgAABAgSIrRCHeKx3r2fpOCDKI26T53SuQGeEFwdEL4QKen3nLlEjcUDsgbASNHJpgdgTYTYmBhbEPoinhe3zKgpiKkI1qF7jOqXbBjEVkRpkjYZm6lQO4nOENdio4qTeswoZiD6ISNOiElBdXuECBqIUwhpyreBvXGAg6iO8gN6wrC6o9I0JYjlCYaxFyV3SWg1yqrMCUQKhkk8GEg3Oq5saEEsRkTOvyX1UwECUQFg/oAaazNAULmAgyiBUE5L94z4y+ICojxgZkL0ETi/YQZRCjHzYEylwQ1M5iDKI6OIsckF5yxYQfRBqEZL5yMdLbhD7ICKD8aNGF0QbhFqMeQt5EL0RmeWJWrRFGhwQ9RHZD3uyi1cQvRArHhAgQIAAAQJEa8QfHFYhkCS9lnAAAAAASUVORK5CYII=";
  const nlohmann::json worst = {{"seen", 12345}, {"malformed", 12}, {"skipped", 3}, {"delivered", 0}, {"failed", 678},
                                {"last_error", "HTTP 503: máy chủ OmbrixPA đang bảo trì, vui lòng thử lại sau ít phút nữa"}};
  const nlohmann::json healthy = {{"seen", 10}, {"malformed", 0}, {"skipped", 0}, {"delivered", 10}, {"failed", 0},
                                  {"last_error", ""}};
  const std::string elsewhere =
      "Zalo Web vừa được mở ở nơi khác (trình duyệt hoặc máy khác) nên phiên theo dõi bị ngắt. Hãy đóng Zalo Web ở đó "
      "rồi bấm “Kết nối lại”.";
  const std::string connected = "✅ Đã kết nối! OmbrixPA đang theo dõi tin nhắn Zalo của bạn.";
  nlohmann::json steady = healthy;
  steady["failed"] = 3;
  struct View {
    const char* name;
    const char* state;
    const char* detail;
    nlohmann::json stats;
    bool holds_qr;
    std::string status;  // the status line once the view shows
    std::string panel;   // a text the delivery panel shows then; empty: the panel is hidden
  };
  const View views[] = {
      {"logging-in", "logging_in", "", healthy, false, "Đang kết nối Zalo…", ""},
      {"qr", "qr", "", healthy, true, "Mở Zalo trên điện thoại → Cài đặt → Quét mã QR để đăng nhập.", ""},
      {"scanned", "scanned", "", healthy, false, "Đã quét mã. Vui lòng xác nhận đăng nhập trên điện thoại…", ""},
      {"qr-expired", "qr_expired", "", healthy, false, "Mã QR đã hết hạn. Bấm “Kết nối lại” để lấy mã mới.", ""},
      {"qr-declined", "qr_declined", "", healthy, false,
       "Yêu cầu đăng nhập đã bị từ chối trên điện thoại. Bấm “Kết nối lại” để lấy mã QR mới.", ""},
      {"reconnecting", "reconnecting", "Duplicate connection", worst, false,
       "Đang tự kết nối lại… " + elsewhere + " (bấm “Kết nối lại” để thử ngay)", "HTTP 503"},
      {"disconnected", "disconnected", "Duplicate connection", worst, false, elsewhere, "HTTP 503"},
      {"error", "error", "Duplicate connection", worst, false, "Không kết nối được. " + elsewhere, "HTTP 503"},
      // Not quite healthy (3 still queued): the page never closes itself under the test.
      {"watching", "watching", "", steady, false, connected, "Đường truyền thông suốt"},
      {"watching-failing", "watching", "", worst, false, connected, "HTTP 503"},
  };
  const std::pair<int, int> sizes[] = {{420, 600}, {360, 520}};
  watch_->set_stats(worst);
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    for (auto [width, height] : sizes) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      SCOPED_TRACE(size);
      zalo_optin::set_enabled(false);
      watch_->set("idle", false);
      open_page();
      // Every visible window of that name: the search may also list a frame of the same title,
      // and the size must reach the one the page lives in.
      const std::string ids = testing::x_window_search("--onlyvisible --pid " + std::to_string(::getpid()) +
                                                       " --name '^OmbrixPA — Kết nối Zalo$'");
      const std::string window = ids.substr(0, ids.find('\n'));
      ASSERT_FALSE(window.empty()) << "no login window on the display";
      std::istringstream each(ids);
      for (std::string id; std::getline(each, id);)
        if (!id.empty())
          (void)std::system(("xdotool windowsize --sync " + id + " " + std::to_string(width) + " " +
                             std::to_string(height) + " >/dev/null 2>&1").c_str());
      ASSERT_TRUE(wait_for_script(label(),
                                  "return window.innerWidth === " + std::to_string(width) +
                                      " && window.innerHeight === " + std::to_string(height) + ";",
                                  20s))
          << ids;
      // Nothing scrolls, and a picture of the view when asked for.
      auto fits = [&](const std::string& name) {
        SCOPED_TRACE(name);
        auto r = eval(label(),
                      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                      "const d = document.documentElement;"
                      "return [d.scrollWidth, d.scrollHeight, window.innerWidth, window.innerHeight];");
        ASSERT_TRUE(r) << r.error();
        EXPECT_LE((*r)[1].get<int>(), (*r)[3].get<int>()) << "scrolls: " << r->dump();
        EXPECT_LE((*r)[0].get<int>(), (*r)[2].get<int>()) << "scrolls: " << r->dump();
        if (shots) {
          // The web process paints on its own beat: give the picture time to catch up.
          std::this_thread::sleep_for(700ms);
          EXPECT_EQ(std::system(("xwd -silent -id " + window + " | xwdtopnm 2>/dev/null | pnmtopng > '" +
                                 std::string(shots) + "/" + name + "-" + size + ".png'").c_str()),
                    0);
        }
      };

      fits("consent");
      watch_->fail_start(kMissingBridge);
      click("accept");
      ASSERT_TRUE(wait_text("consent-err", "Không bật được: " + kMissingBridge));
      fits("consent-error");

      watch_->fail_start("");
      watch_->set("logging_in", true);
      click("accept");
      ASSERT_TRUE(wait_for_script(label(), "return document.getElementById('qr-view').hidden === false;", 20s));
      for (const View& v : views) {
        watch_->set_stats(v.stats);
        watch_->set_detail(v.detail);
        watch_->set(v.state, true, v.holds_qr ? std::optional<std::string>(qr) : std::nullopt);
        ASSERT_TRUE(wait_for_script(
            label(),
            "const p = document.getElementById('deliv');"
            "return document.getElementById('status').textContent === " + nlohmann::json(v.status).dump() + " && " +
                (v.panel.empty() ? std::string("p.hidden")
                                 : "!p.hidden && p.textContent.indexOf(" + nlohmann::json(v.panel).dump() + ") !== -1") +
                ";",
            20s))
            << v.name;
        if (v.holds_qr) {
          ASSERT_TRUE(wait_for_script(
              label(), "const i = document.querySelector('#qr-slot img'); return !!i && i.complete;", 20s));
        }
        fits(v.name);
      }

      // Switched off from the status-bar menu: the page offers to switch on again.
      zalo_optin::set_enabled(false);
      watch_->set("idle", false);
      ASSERT_TRUE(wait_for_script(label(),
                                  "return !document.getElementById('consent-view').hidden &&"
                                  " !document.getElementById('off-note').hidden &&"
                                  " document.getElementById('qr-view').hidden && !document.getElementById('accept').disabled;",
                                  20s));
      fits("off");
      ASSERT_TRUE(on_main<Status>([&] { return app_->close_window(label()); }));
      ASSERT_TRUE(wait_until([&] { return !app_->has_window(label()); }));
    }
  });
}

TEST_F(ZaloPage, ButtonsReconnectResyncAndCancel) {
  zalo_optin::set_enabled(true);
  watch_->set("qr_expired", true);
  watch_->set_resync_ok(true);
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    open_page();
    ASSERT_TRUE(wait_for_script(label(), "return document.getElementById('retry-row').hidden === false;", 20s));
    click("retry");
    EXPECT_TRUE(watch_->wait_for("start"));
    EXPECT_TRUE(wait_for_script(label(),
                                "const b = document.getElementById('retry'); return !b.disabled && b.textContent === "
                                "'Kết nối lại';",
                                20s));

    watch_->set("watching", true);
    ASSERT_TRUE(wait_for_script(label(), "return document.getElementById('resync-row').hidden === false;", 20s));
    click("resync");
    EXPECT_TRUE(watch_->wait_for("resync"));
    // The command answered at once, yet the button stays held.
    EXPECT_EQ(js("const b = document.getElementById('resync'); return [b.disabled, b.textContent];"),
              nlohmann::json::array({true, "Đang lấy lại…"}));

    ASSERT_TRUE(on_main<Status>([&] { return app_->close_window(label()); }));
    ASSERT_TRUE(wait_until([&] { return !app_->has_window(label()); }));
    // Opened again with the opt-in off: the consent view, whose cancel closes the window.
    zalo_optin::set_enabled(false);
    open_page();
    EXPECT_FALSE(js("return document.getElementById('consent-view').hidden;").get<bool>());
    // The window may close before the script's answer is back: only the closing counts.
    (void)eval(label(), "const b = document.getElementById('cancel'); setTimeout(() => b.click(), 0); return true;");
    EXPECT_TRUE(wait_until([&] { return !app_->has_window(label()); }));
    EXPECT_TRUE(watch_->running());
  });
}

// The off view, a switch-off the keychain would not store, and an opt-in without a usable session,
// in the real window one after the other.
TEST_F(ZaloPage, TheOffViewHoldsAndTellsAndTheErrorViewReconnects) {
  auto chain = std::make_shared<platform::MemoryKeychain>();
  platform::set_keychain(chain);
  zalo_optin::set_retry_pause_for_tests(50ms);
  zalo_optin::set_enabled(true);
  const nlohmann::json healthy = {{"seen", 2}, {"malformed", 0}, {"skipped", 0}, {"delivered", 2}, {"failed", 0},
                                  {"last_error", ""}};
  watch_->set_stats(healthy);
  watch_->set("logging_in", true);
  auto off_view = [&] {
    return wait_for_script(label(),
                           "return !document.getElementById('consent-view').hidden &&"
                           " !document.getElementById('off-note').hidden && document.getElementById('qr-view').hidden;",
                           20s);
  };
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    open_page();
    ASSERT_TRUE(wait_text("status", "Đang kết nối Zalo…"));
    // Connected after a login: a close is scheduled; the switch-off comes before it is due.
    watch_->set("watching", true);
    ASSERT_TRUE(wait_text("status", "✅ Đã kết nối! OmbrixPA đang theo dõi tin nhắn Zalo của bạn."));
    zalo_optin::want(false);
    watch_->switch_off();
    watch_->set("idle", false);
    ASSERT_TRUE(off_view());
    // Held well past the close's delay: the off view stays, and its accept switches on.
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(on_main<bool>([&] { return app_->has_window(label()); })) << "the off view closed itself";
    EXPECT_EQ(text_of("consent-err"), "");
    watch_->set("logging_in", true);
    click("accept");
    EXPECT_TRUE(watch_->wait_for("start"));
    EXPECT_TRUE(wait_for_script(label(), "return document.getElementById('qr-view').hidden === false;", 20s));
    EXPECT_EQ(zalo_optin::wanted(), true);

    // Switched off while the keychain refuses writes: the error line says what will happen.
    chain->fail_writes(true);
    zalo_optin::want(false);
    EXPECT_FALSE(zalo_optin::store());
    watch_->switch_off();
    watch_->set("idle", false);
    ASSERT_TRUE(off_view());
    EXPECT_TRUE(wait_text("consent-err", std::string(zalo_optin::kOffNotStored)));
    // Stored by the retry once the keychain works: the line empties.
    chain->fail_writes(false);
    EXPECT_TRUE(wait_text("consent-err", ""));

    // Opted in again, with no usable session: the error view and its button, which logs in anew.
    watch_->set("logging_in", true);
    click("accept");
    ASSERT_TRUE(wait_for_script(label(), "return document.getElementById('qr-view').hidden === false;", 20s));
    watch_->set_detail("chưa có phiên đăng nhập Zalo dùng được trên máy này");
    watch_->set("error", false);
    EXPECT_TRUE(wait_text("status", "Không kết nối được. Kết nối đã ngắt (chưa có phiên đăng nhập Zalo dùng được trên "
                                    "máy này). Bấm “Kết nối lại” để thử lại."));
    EXPECT_EQ(status_look(), "status err");
    ASSERT_FALSE(js("return document.getElementById('retry-row').hidden;").get<bool>());
    const std::size_t calls = watch_->calls().size();
    click("retry");
    EXPECT_TRUE(wait_until([&] { return watch_->calls().size() >= calls + 2; }, 20s));
    EXPECT_EQ(watch_->calls().back(), "start");
    EXPECT_TRUE(on_main<bool>([&] { return app_->has_window(label()); }));
  });
}

}  // namespace
}  // namespace ombrix
