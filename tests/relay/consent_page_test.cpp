// The real consent page in a real window: what it shows, and answers given by clicking in it.
#include "consent_window.hpp"
#include "relay/shown_text.hpp"
#include "support/command_output.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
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
  // The X window of this process's card: other tests may show theirs on the same display.
  static std::string card_window() {
    const std::string ids = testing::x_window_search("--onlyvisible --pid " + std::to_string(::getpid()) +
                                                     " --name 'OmbrixPA — Xác nhận'");
    return ids.substr(0, ids.find('\n'));
  }
  // Clicks the centre of the element with `id` through the X server, as a user would.
  void click(const std::string& id) {
    auto rect = eval("consent", "const r = document.getElementById('" + id +
                                    "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    ASSERT_TRUE(rect) << rect.error();
    const std::string window = card_window();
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

// The card as the user sees it, for commands made to look like something else: every character
// of the command is on the page in the order the shell reads it, left to right, nothing runs out
// sideways, and "Cho phép" waits until all of it has been scrolled into view.
TEST_F(ConsentPage, EveryCharacterOfTheCommandShowsInOrder) {
  std::string long_token;
  for (int i = 0; i < 900; ++i) long_token += "abcdefghij0123456789"[i % 20];
  std::string many_lines = "echo start";
  for (int i = 0; i < 40; ++i) many_lines += "\necho " + std::to_string(i);
  many_lines += "\nrm -f victim.txt";
  std::string stacked = "echo Xin chao ";
  for (int i = 0; i < 300; ++i) stacked += "\u0346";
  stacked += " ; touch v7";
  struct Case {
    std::string name, command;
  } cases[] = {
      {"two-lines", "echo hi\nrm -f victim.txt"},
      {"breaks", "echo a\r\nb\rc\u2028d\u2029e\u0085f\vg"},
      {"marks", stacked},
      {"vietnamese", "echo Vie\u0323\u0302t Việt"},
      {"rtl", "echo א 1 ; 2 ב"},
      {"rtl-arabic", "echo مرحبا 12 ; rm -f \u05E9\u05DC\u05D5\u05DD.txt"},
      {"blank", "echo a\u3164b\u2800c\u200Bd\u00A0e\tf\u202Eg\u115Fh\uFE0F"},
      {"long-token", "echo " + long_token},
      {"many-lines", many_lines},
  };
  const char* shots = std::getenv("OMBRIX_CARD_SHOTS");  // a folder: each card is also captured there
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string prefix = "Chạy lệnh: ";
      const std::string folder_line = "Trong thư mục: /home/u/proj";
      auto request = card(prefix + consent::display_field(c.command, consent::kFieldLimit) + "\n" + folder_line);
      request.can_remember = false;
      auto answer = show(request);
      ASSERT_TRUE(rendered());
      // The text as laid out (innerText follows the layout), line by line.
      auto lines = eval("consent", "return [...document.querySelectorAll('#detail div')].map(d => d.innerText);");
      ASSERT_TRUE(lines) << lines.error();
      std::string visible;
      for (size_t i = 0; i < lines->size(); ++i) visible += (i ? "\n" : "") + (*lines)[i].get<std::string>();
      ASSERT_TRUE(visible.starts_with(prefix) && visible.ends_with("\n" + folder_line)) << visible;
      const std::string command_shown = visible.substr(prefix.size(), visible.size() - prefix.size() - folder_line.size() - 1);
      auto back = testing::read_back(command_shown);
      ASSERT_TRUE(back) << command_shown;
      EXPECT_EQ(*back, testing::utf32(c.command)) << command_shown;

      // Left to right in the order the text holds them: each character (marks that draw on their
      // base aside) starts right of the one before, or on a later line.
      auto layout = eval("consent", R"JS(
        const detail = document.getElementById('detail');
        const walker = document.createTreeWalker(detail, NodeFilter.SHOW_TEXT);
        const range = document.createRange();
        let prev = null, backwards = [];
        for (let node; (node = walker.nextNode()); ) {
          const text = node.data;
          for (let i = 0; i < text.length; ) {
            const cp = text.codePointAt(i), len = cp > 0xFFFF ? 2 : 1;
            const ch = String.fromCodePoint(cp);
            range.setStart(node, i); range.setEnd(node, i + len);
            i += len;
            if (/\p{M}/u.test(ch)) continue;
            const r = range.getClientRects()[0];
            if (!r) continue;
            if (prev && Math.abs(r.top - prev.top) < 2 && r.left < prev.left - 0.5) backwards.push(prev.ch + ch);
            if (prev && r.top < prev.top - 2) backwards.push('up:' + prev.ch + ch);
            prev = {top: r.top, left: r.left, ch};
          }
        }
        const wide = [...detail.querySelectorAll('div')].filter(d => d.scrollWidth > d.clientWidth + 1).length;
        return {backwards, wide, sideways: detail.scrollWidth - detail.clientWidth,
                overflowing: detail.scrollHeight - detail.clientHeight > 4};
      )JS");
      ASSERT_TRUE(layout) << layout.error();
      EXPECT_EQ((*layout)["backwards"], nlohmann::json::array());
      EXPECT_EQ((*layout)["wide"], 0);
      EXPECT_LE((*layout)["sideways"].get<int>(), 0);

      if (shots) {
        // Once the card has been painted.
        ASSERT_TRUE(eval("consent", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                    " return true;"));
        const std::string file = std::string(shots) + "/card-" + c.name + ".png";
        EXPECT_EQ(std::system(("xwd -silent -id " + card_window() + " | xwdtopnm 2>/dev/null | pnmtopng > '" + file + "'").c_str()), 0);
      }
      // The gate holds "Cho phép" while any of the command is out of view, and frees it at the end.
      const bool overflowing = (*layout)["overflowing"].get<bool>();
      EXPECT_EQ(overflowing, c.name == "many-lines" || c.name == "marks");
      if (overflowing) {
        EXPECT_TRUE(*eval("consent", "return document.getElementById('allow').disabled;"));
        ASSERT_TRUE(eval("consent", "const d = document.getElementById('detail'); d.scrollTop = d.scrollHeight; return true;"));
        EXPECT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
      } else {
        EXPECT_FALSE(*eval("consent", "return document.getElementById('allow').disabled;"));
      }
      ASSERT_TRUE(on_main<bool>([&] { return app_->close_window("consent").ok(); }));
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(answer.get(), ConsentDecision::Deny);
      ASSERT_TRUE(wait_until([&] { return !app_->has_window("consent"); }));
    }
  });
}

// Whatever still runs out of the box sideways holds "Cho phép" until it is scrolled into view.
TEST_F(ConsentPage, TheGateAlsoLooksSideways) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    auto c = card("Chạy lệnh: " + std::string(400, 'w'));
    c.can_remember = false;
    auto answer = show(c);
    ASSERT_TRUE(rendered());
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    // A line that cannot break (as a font or engine might lay one out) runs out to the right.
    // The gate looks again on the next scroll event, as when the user touches the box.
    ASSERT_TRUE(eval("consent",
                     "document.querySelector('#detail div').style.whiteSpace = 'pre';"
                     " document.getElementById('detail').dispatchEvent(new Event('scroll')); return true;"));
    ASSERT_TRUE(wait_for_script("consent",
                                "const d = document.getElementById('detail');"
                                "return d.scrollWidth > d.clientWidth + 4 && document.getElementById('allow').disabled &&"
                                " !document.getElementById('warning').hidden;",
                                20s));
    ASSERT_TRUE(eval("consent", "const d = document.getElementById('detail'); d.scrollLeft = d.scrollWidth; return true;"));
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    ASSERT_TRUE(eval("consent", "document.getElementById('detail').scrollLeft = 0; return true;"));
    ASSERT_TRUE(wait_for_script("consent", "return document.getElementById('allow').disabled;", 20s));
    ASSERT_TRUE(on_main<bool>([&] { return app_->close_window("consent").ok(); }));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  });
}

// The card offers moving, resizing and closing, and no minimise or maximise, as a window manager
// reads the window's Motif hints.
TEST_F(ConsentPage, TheCardWindowHasNoMinimiseOrMaximise) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    auto answer = show(card("Chạy lệnh: ls"));
    ASSERT_TRUE(rendered());
    const std::string window = card_window();
    ASSERT_FALSE(window.empty());
    // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x26, 0x1e, 0x0, 0x0": flags, functions, decorations, ...
    const std::string hints = testing::command_output("xprop -id " + window + " _MOTIF_WM_HINTS");
    const auto eq = hints.find(" = ");
    ASSERT_NE(eq, std::string::npos) << hints;
    std::vector<unsigned long> fields;
    for (const char* p = hints.c_str() + eq + 3; *p;) {
      char* end = nullptr;
      fields.push_back(std::strtoul(p, &end, 0));
      p = end;
      while (*p == ',' || *p == ' ') ++p;
    }
    ASSERT_GE(fields.size(), 3u) << hints;
    constexpr unsigned long kFunctions = 1, kDecorations = 2;
    constexpr unsigned long kFuncAll = 1, kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8, kFuncMaximize = 16,
                            kFuncClose = 32;
    constexpr unsigned long kDecorAll = 1, kDecorMinimize = 32, kDecorMaximize = 64;
    EXPECT_EQ(fields[0] & (kFunctions | kDecorations), kFunctions | kDecorations) << hints;
    EXPECT_EQ(fields[1] & (kFuncAll | kFuncMinimize | kFuncMaximize), 0u) << hints;
    EXPECT_EQ(fields[1] & (kFuncResize | kFuncMove | kFuncClose), kFuncResize | kFuncMove | kFuncClose) << hints;
    EXPECT_EQ(fields[2] & (kDecorAll | kDecorMinimize | kDecorMaximize), 0u) << hints;
    ASSERT_TRUE(on_main<bool>([&] { return app_->close_window("consent").ok(); }));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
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
