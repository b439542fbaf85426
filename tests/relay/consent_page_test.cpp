// The real consent page in a real window: what it shows, and answers given by clicking in it.
#include "consent_window.hpp"
#include "support/command_output.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

namespace ombrix::consent_window {
namespace {

using namespace std::chrono_literals;
using consent::ConsentDecision;
using Answer = std::optional<ConsentDecision>;

class ConsentPage : public testing::ShellFixture {
 protected:
  CardRequest card(std::string action) {
    CardRequest c;
    c.token = "tok\"en\\1";
    c.title = "Xác nhận thao tác trên máy";
    c.action_label = "chạy lệnh trên máy";
    c.level_label = "chạy lệnh";
    c.level_class = "danger";
    c.action_text = std::move(action);
    c.remember_scope = "đúng lệnh này trong /home/u/proj";
    c.can_remember = true;
    return c;
  }
  // Shows the card from a worker thread, as the relay does.
  std::future<Answer> show(CardRequest c) {
    return std::async(std::launch::async, [this, c] { return confirm(*app_, c); });
  }
  // The card is filled in and its overflow gate has run.
  bool rendered() {
    return wait_for_script("consent",
                           "return document.getElementById('badge').textContent !== '' &&"
                           " (!document.getElementById('allow').disabled || !document.getElementById('warning').hidden);",
                           kPageLoadLimit);
  }
  // Clicks the centre of the element with `id` through the X server, as a user would.
  void click(const std::string& id) {
    auto rect = eval("consent", "const r = document.getElementById('" + id +
                                    "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    ASSERT_TRUE(rect) << rect.error();
    // This process's card: other tests may show theirs on the same display.
    const std::string window =
        testing::command_output("xdotool search --pid " + std::to_string(::getpid()) + " --name 'OmbrixPA — Xác nhận' | head -n 1");
    ASSERT_FALSE(window.empty()) << "no consent window on the display";
    const int x = static_cast<int>((*rect)[0].get<double>()), y = static_cast<int>((*rect)[1].get<double>());
    // Raised and clicked in one go, so no other window can come between.
    ASSERT_EQ(std::system(("xdotool windowraise " + window + " mousemove --sync --window " + window + " " +
                           std::to_string(x) + " " + std::to_string(y) + " click 1")
                              .c_str()),
              0);
  }
};

TEST_F(ConsentPage, ShowsTheCardAsTextAndAnswersAlwaysByClicks) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    auto answer = show(card("Chạy lệnh: echo <b>x</b>  two\nTrong thư mục: /home/u/proj"));
    ASSERT_TRUE(rendered());
    auto shown = eval("consent",
                      "const t = id => document.getElementById(id).textContent;"
                      "return [t('title'), t('action'), t('badge'), document.getElementById('card').className,"
                      " [...document.querySelectorAll('#detail div')].map(d => d.textContent),"
                      " document.querySelectorAll('#detail b').length, t('scope'),"
                      " document.getElementById('remember-row').hidden, document.activeElement.id,"
                      " document.getElementById('allow').disabled, window.__CONSENT_TOKEN__];");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, nlohmann::json({"Xác nhận thao tác trên máy", "chạy lệnh trên máy", "chạy lệnh", "card danger",
                                      {"Chạy lệnh: echo <b>x</b>  two", "Trong thư mục: /home/u/proj"}, 0,
                                      "đúng lệnh này trong /home/u/proj", false, "deny", false, "tok\"en\\1"}));
    for (int i = 0; i < 5 && !wait_for_script("consent", "return document.getElementById('remember').checked;", 2s); ++i)
      click("remember");
    ASSERT_TRUE(wait_for_script("consent", "return document.getElementById('remember').checked;", 2s));
    for (int i = 0; i < 5 && answer.wait_for(5s) != std::future_status::ready; ++i) click("allow");
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentDecision::Always);
    EXPECT_TRUE(wait_until([&] { return !app_->has_window("consent"); }));
  });
}

TEST_F(ConsentPage, ALongDetailKeepsAllowOffUntilScrolledToItsEnd) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    std::string action = "Chạy lệnh: long";
    for (int i = 0; i < 120; ++i) action += "\nline " + std::to_string(i);
    auto c = card(action);
    c.can_remember = false;
    auto answer = show(c);
    ASSERT_TRUE(rendered());
    ASSERT_TRUE(wait_for_script("consent",
                                "return document.getElementById('allow').disabled &&"
                                " !document.getElementById('warning').hidden &&"
                                " document.getElementById('remember-row').hidden;",
                                20s));
    click("allow");  // a disabled button does nothing
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(eval("consent", "const d = document.getElementById('detail'); d.scrollTop = d.scrollHeight; return true;"));
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    ASSERT_TRUE(eval("consent", "document.getElementById('detail').scrollTop = 0; return true;"));
    ASSERT_TRUE(wait_for_script("consent", "return document.getElementById('allow').disabled;", 20s));
    // Escape refuses (after the script has returned: the answer closes the window).
    ASSERT_TRUE(eval("consent",
                     "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 50);"
                     " return true;"));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentDecision::Deny);
  });
}

TEST_F(ConsentPage, ClosingTheWindowRefuses) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    auto answer = show(card("Chạy lệnh: ls"));
    ASSERT_TRUE(rendered());
    ASSERT_TRUE(on_main<bool>([&] { return app_->close_window("consent").ok(); }));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentDecision::Deny);
  });
}

}  // namespace
}  // namespace ombrix::consent_window
