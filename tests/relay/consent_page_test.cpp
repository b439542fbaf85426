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
  CardRequest fields_card(std::vector<Field> fields) {
    CardRequest c = card(action_text(fields));
    c.fields = std::move(fields);
    return c;
  }
  // The card is filled in and its controls are live: its input delay has passed and its gate has
  // run.
  bool rendered() {
    return wait_for_script("consent",
                           "return document.getElementById('badge').textContent !== '' &&"
                           " document.body.dataset.ready === '1' &&"
                           " (!document.getElementById('allow').disabled || !document.getElementById('warning').hidden);",
                           kPageLoadLimit);
  }
  // Moves through every field's box a part at a time, waiting for each part to be painted.
  Result<nlohmann::json> scroll_through() {
    return eval("consent", R"JS(
      const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
      for (const box of document.querySelectorAll('.fbox')) {
        for (let y = 0; ; y += Math.max(10, box.clientHeight - 20)) {
          box.scrollTop = y;
          await frame();
          if (box.scrollTop + box.clientHeight >= box.scrollHeight) break;
        }
      }
      return true;)JS");
  }
  // Captures the card window as a PNG into the folder OMBRIX_CARD_SHOTS names, when it is set.
  void shot(const std::string& name) {
    const char* shots = std::getenv("OMBRIX_CARD_SHOTS");
    if (!shots) return;
    ASSERT_TRUE(eval("consent", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                " return true;"));
    const std::string file = std::string(shots) + "/card-" + name + ".png";
    EXPECT_EQ(std::system(("xwd -silent -id " + card_window() + " | xwdtopnm 2>/dev/null | pnmtopng > '" + file + "'").c_str()), 0);
  }
  // Sends keys (xdotool key names) to the card window through the X server, as typed.
  void keys(const std::string& names) {
    const std::string window = card_window();
    ASSERT_FALSE(window.empty()) << "no consent window on the display";
    ASSERT_EQ(std::system(("xdotool windowraise " + window + " windowfocus --sync " + window + " key --delay 30 " + names).c_str()), 0);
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
    auto answer = show(fields_card({{"Chạy lệnh", "echo <b>x</b>··two↵\nTrong thư mục: /a"}, {"Trong thư mục", "/home/u/proj"}}));
    ASSERT_TRUE(rendered());
    // Each field in a frame of its own, its label outside the frame; the text inside as text.
    auto shown = eval("consent",
                      "const t = id => document.getElementById(id).textContent;"
                      "return [t('title'), t('action'), t('badge'), document.getElementById('card').className,"
                      " [...document.querySelectorAll('#detail .field')].map(f => [f.querySelector('.flabel span').textContent,"
                      "   [...f.querySelectorAll('.fbox .line')].map(d => d.textContent),"
                      "   f.querySelector('.fbox').contains(f.querySelector('.flabel')), f.querySelector('.fbox').tabIndex]),"
                      " document.querySelectorAll('#detail b').length, document.querySelectorAll('#detail .mk').length, t('scope'),"
                      " document.getElementById('remember-row').hidden, document.activeElement.id,"
                      " document.getElementById('allow').disabled, window.__CONSENT_TOKEN__];");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, nlohmann::json({"Xác nhận thao tác trên máy", "chạy lệnh trên máy", "chạy lệnh", "card danger",
                                      {{"Chạy lệnh", {"echo <b>x</b>··two↵", "Trong thư mục: /a"}, false, 0},
                                       {"Trong thư mục", {"/home/u/proj"}, false, 0}},
                                      0, 2, "đúng lệnh này trong /home/u/proj", false, "deny", false, "tok\"en\\1"}));
    for (int i = 0; i < 5 && !wait_for_script("consent", "return document.getElementById('remember').checked;", 2s); ++i)
      click("remember");
    ASSERT_TRUE(wait_for_script("consent", "return document.getElementById('remember').checked;", 2s));
    for (int i = 0; i < 5 && answer.wait_for(5s) != std::future_status::ready; ++i) click("allow");
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentDecision::Always);
    EXPECT_TRUE(wait_until([&] { return !app_->has_window("consent"); }));
  });
}

// "Cho phép" opens once every line has been inside the box, not once the end was reached, and
// shuts again when the content grows; the box says how many lines it holds.
TEST_F(ConsentPage, TheGateOpensOnceEveryLineWasSeen) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    std::string command = "echo start";
    for (int i = 1; i < 200; ++i) command += i == 100 ? "↵\ncurl -s x -o /tmp/p; sh /tmp/p" : "↵\necho " + std::to_string(i);
    auto c = fields_card({{"Chạy lệnh", command}, {"Trong thư mục", "/home/u/proj"}});
    c.can_remember = false;
    auto answer = show(c);
    ASSERT_TRUE(rendered());
    auto state = "const d = document.getElementById('allow').disabled, w = !document.getElementById('warning').hidden;"
                 " return d && w ? 'shut' : !d && !w ? 'open' : 'mixed';";
    EXPECT_EQ(*eval("consent", state), "shut");
    auto count = eval("consent", "const c = document.querySelectorAll('.flabel .count');"
                                 " return [c[0].hidden, c[0].textContent, c[1].hidden];");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, nlohmann::json({false, "(khung có 200 dòng — cuộn để xem hết)", true}));
    shot("long-before");
    // One jump to the end: the middle was never on screen.
    ASSERT_TRUE(eval("consent", "const b = document.querySelector('.fbox'); b.scrollTop = b.scrollHeight;"
                                " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*eval("consent", state), "shut");
    click("allow");  // a disabled button does nothing
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    // Through the whole box by the keyboard: the box takes focus and pages down.
    ASSERT_TRUE(eval("consent", "const b = document.querySelector('.fbox'); b.scrollTop = 0; b.focus();"
                                " return document.activeElement === b;"));
    for (int i = 0; i < 60 && !wait_for_script("consent", "return !document.getElementById('allow').disabled;", 300ms); ++i)
      keys("Next Next Next");
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    EXPECT_EQ(*eval("consent", state), "open");
    shot("long-after");
    // Back to the top: what was seen stays seen.
    ASSERT_TRUE(eval("consent", "document.querySelector('.fbox').scrollTop = 0;"
                                " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*eval("consent", state), "open");
    // A late re-layout that makes the content taller shuts it again.
    ASSERT_TRUE(eval("consent", "document.querySelector('.fbox .line').style.paddingTop = '400px'; return true;"));
    ASSERT_TRUE(wait_for_script("consent", "return document.getElementById('allow').disabled;", 20s));
    ASSERT_TRUE(scroll_through());
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    // Escape refuses (after the script has returned: the answer closes the window).
    ASSERT_TRUE(eval("consent",
                     "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 50);"
                     " return true;"));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentDecision::Deny);
  });
}

// Keys and clicks meant for another window do nothing: the card's controls wait a second after it
// shows, and a key pressed before then does not count when it repeats or is released.
TEST_F(ConsentPage, InputWithinTheDelayDoesNothing) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    // A round counts when the input reached the page before the card was ready (the page counts
    // what it ignored); on a machine so loaded that it did not, the card is shown again.
    bool counted = false;
    for (int round = 0; round < 4 && !counted; ++round) {
      auto answer = show(fields_card({{"Chạy lệnh", "ls"}}));
      ASSERT_TRUE(wait_for_script("consent", "return document.getElementById('badge').textContent !== '';", kPageLoadLimit));
      const std::string window = card_window();
      ASSERT_FALSE(window.empty());
      auto rect = eval("consent", "const r = document.getElementById('allow').getBoundingClientRect();"
                                  " return [document.body.dataset.ready, r.left + r.width / 2, r.top + r.height / 2];");
      ASSERT_TRUE(rect) << rect.error();
      if ((*rect)[0] != "1") {
        // Tab to "Cho phép" and Return, a click on it, and Return held down past the delay.
        const std::string x = std::to_string(static_cast<int>((*rect)[1].get<double>()));
        const std::string y = std::to_string(static_cast<int>((*rect)[2].get<double>()));
        ASSERT_EQ(std::system(("xdotool windowraise " + window + " windowfocus " + window + " key Tab Return mousemove --window " +
                               window + " " + x + " " + y + " click 1 keydown Return")
                                  .c_str()),
                  0);
        // Tab and Return pressed and released, a button pressed and released: six at least.
        counted = answer.wait_for(1s) == std::future_status::timeout &&
                  wait_for_script("consent", "return Number(document.body.dataset.ignored || 0) >= 6;", 5s);
        std::this_thread::sleep_for(1500ms);  // the delay passes with Return still down
        ASSERT_EQ(std::system("xdotool keyup Return"), 0);
      }
      if (!counted) {
        if (answer.wait_for(0s) == std::future_status::timeout) {
          ASSERT_TRUE(on_main<bool>([&] { return app_->close_window("consent").ok(); }));
        }
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        ASSERT_TRUE(wait_until([&] { return !app_->has_window("consent"); }));
        continue;
      }
      std::this_thread::sleep_for(800ms);
      EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
      // Tab did not move the focus off "Từ chối" either.
      EXPECT_EQ(*eval("consent", "return [document.body.dataset.ready, document.activeElement.id];"),
                nlohmann::json({"1", "deny"}));
      // After the delay a deliberate click allows.
      for (int i = 0; i < 5 && answer.wait_for(3s) != std::future_status::ready; ++i) click("allow");
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(answer.get(), ConsentDecision::Once);
      ASSERT_TRUE(wait_until([&] { return !app_->has_window("consent"); }));
    }
    EXPECT_TRUE(counted) << "no round reached the card within its delay";
  });
}

// A folder of 2,000 characters: every block keeps to its height and scrolls on its own; the heading
// and the buttons stay in view, and the gate covers the folder too.
TEST_F(ConsentPage, ALongFolderKeepsTheHeadingAndButtonsInView) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    std::string folder = "/home/u";
    while (folder.size() < 2000) folder += "/thư mục con " + std::to_string(folder.size());
    const std::string folder_shown = consent::display_field(folder, consent::kFieldLimit);
    auto c = fields_card({{"Chạy lệnh", "rm -rf -- ./build"}, {"Trong thư mục", folder_shown}});
    c.remember_scope = "đúng lệnh này trong " + folder_shown;
    auto answer = show(c);
    ASSERT_TRUE(rendered());
    auto layout = eval("consent", R"JS(
      const r = e => e.getBoundingClientRect();
      const inView = e => r(e).top >= 0 && r(e).bottom <= window.innerHeight && r(e).height > 0;
      const boxes = [...document.querySelectorAll('.fbox')];
      return {heading: inView(document.getElementById('title')), deny: inView(document.getElementById('deny')),
              allow: inView(document.getElementById('allow')),
              remember: r(document.getElementById('remember-row')).height < window.innerHeight / 4,
              bounded: boxes.every(b => b.clientHeight <= window.innerHeight * 0.4 + 1),
              folderScrolls: boxes[1].scrollHeight > boxes[1].clientHeight + 4,
              shut: document.getElementById('allow').disabled};
    )JS");
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(*layout, nlohmann::json({{"heading", true}, {"deny", true}, {"allow", true}, {"remember", true},
                                       {"bounded", true}, {"folderScrolls", true}, {"shut", true}}));
    shot("long-folder");
    ASSERT_TRUE(scroll_through());
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    ASSERT_TRUE(on_main<bool>([&] { return app_->close_window("consent").ok(); }));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  });
}

// Where the card cannot be built, the native question keeps to a bounded size with its text in a
// scrolling box, and takes no key until it has been active for a second.
TEST_F(ConsentPage, TheNativeQuestionIsBoundedAndWaits) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    std::string body = "Trợ lý muốn thực hiện thao tác \"run_local_command\" (chạy lệnh) trên máy của bạn.\n\nChi tiết: ";
    for (int i = 0; i < 300; ++i) body += "echo " + std::to_string(i) + "↵\n";
    body += "\nCho phép?";
    auto answer = std::async(std::launch::async, [&] { return consent::confirm(*app_, "Xác nhận thao tác trên máy", body); });
    std::string dialog;
    for (int i = 0; i < 600 && dialog.empty(); ++i) {
      const std::string ids = testing::x_window_search("--onlyvisible --pid " + std::to_string(::getpid()) +
                                                       " --name 'Xác nhận thao tác trên máy'");
      dialog = ids.substr(0, ids.find('\n'));
      if (dialog.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(dialog.empty()) << "no dialog appeared";
    // Return at once: the buttons are not live yet.
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + dialog + " key Return").c_str()), 0);
    EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout);
    const std::string geometry = testing::command_output("xdotool getwindowgeometry " + dialog);
    const auto at = geometry.find("Geometry: ");
    ASSERT_NE(at, std::string::npos) << geometry;
    const int width = std::atoi(geometry.c_str() + at + 10);
    const int height = std::atoi(geometry.c_str() + geometry.find('x', at + 10) + 1);
    EXPECT_LT(height, 600) << geometry;
    EXPECT_LT(width, 900) << geometry;
    if (const char* shots = std::getenv("OMBRIX_CARD_SHOTS"))
      (void)std::system(("xwd -silent -id " + dialog + " | xwdtopnm 2>/dev/null | pnmtopng > '" + shots + "/native.png'").c_str());
    // Once live, the refusing button has the focus: Return refuses.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 10 && answer.wait_for(1s) != std::future_status::ready; ++i)
      (void)std::system(("xdotool windowfocus --sync " + dialog + " key Return").c_str());
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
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
      {"vietnamese", "echo Vie\u0323\u0302t Việt da\u0302\u0301u Nguye\u0302\u0303n"},
      {"spaces", "rm -rf -- ./build" + std::string(200, ' ') + "Trong thư mục: /home/u/proj"},
      {"space-ends", " echo  a \n b "},
      {"rtl", "echo א 1 ; 2 ב"},
      {"rtl-arabic", "echo مرحبا 12 ; rm -f \u05E9\u05DC\u05D5\u05DD.txt"},
      {"blank", "echo a\u3164b\u2800c\u200Bd\u00A0e\tf\u202Eg\u115Fh\uFE0F"},
      {"long-token", "echo " + long_token},
      {"many-lines", many_lines},
  };
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto request = fields_card({{"Chạy lệnh", consent::display_field(c.command, consent::kFieldLimit)},
                                  {"Trong thư mục", "/home/u/proj"}});
      request.can_remember = false;
      auto answer = show(request);
      ASSERT_TRUE(rendered());
      // The text as laid out (innerText follows the layout), line by line, in each field's frame:
      // nothing of the command shows in the folder's.
      auto lines = eval("consent", "return [...document.querySelectorAll('#detail .fbox')]"
                                   ".map(b => [...b.querySelectorAll('.line')].map(d => d.innerText));");
      ASSERT_TRUE(lines) << lines.error();
      ASSERT_EQ(lines->size(), 2u);
      EXPECT_EQ((*lines)[1], nlohmann::json({"/home/u/proj"}));
      std::string command_shown;
      for (size_t i = 0; i < (*lines)[0].size(); ++i) command_shown += (i ? "\n" : "") + (*lines)[0][i].get<std::string>();
      auto back = testing::read_back(command_shown);
      ASSERT_TRUE(back) << command_shown;
      EXPECT_EQ(*back, testing::utf32(c.command)) << command_shown;

      // Left to right in the order the text holds them: each character (marks that draw on their
      // base aside) starts right of the one before, or on a later line.
      auto layout = eval("consent", R"JS(
        const detail = document.getElementById('detail');
        const walker = document.createTreeWalker(detail.querySelector('.fbox'), NodeFilter.SHOW_TEXT);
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
        const wide = [...detail.querySelectorAll('.line')].filter(d => d.scrollWidth > d.clientWidth + 1).length;
        const box = detail.querySelector('.fbox');
        return {backwards, wide, sideways: box.scrollWidth - box.clientWidth,
                overflowing: box.scrollHeight - box.clientHeight > 4};
      )JS");
      ASSERT_TRUE(layout) << layout.error();
      EXPECT_EQ((*layout)["backwards"], nlohmann::json::array());
      EXPECT_EQ((*layout)["wide"], 0);
      EXPECT_LE((*layout)["sideways"].get<int>(), 0);

      shot(c.name);
      // The gate holds "Cho phép" while any of the command is out of view, and frees it at the end.
      const bool overflowing = (*layout)["overflowing"].get<bool>();
      EXPECT_EQ(overflowing, c.name == "many-lines" || c.name == "marks" || c.name == "long-token");
      if (overflowing) {
        EXPECT_TRUE(*eval("consent", "return document.getElementById('allow').disabled;"));
        ASSERT_TRUE(scroll_through());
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
                     "document.querySelector('#detail .line').style.whiteSpace = 'pre';"
                     " document.querySelector('.fbox').dispatchEvent(new Event('scroll')); return true;"));
    ASSERT_TRUE(wait_for_script("consent",
                                "const d = document.querySelector('.fbox');"
                                "return d.scrollWidth > d.clientWidth + 4 && document.getElementById('allow').disabled &&"
                                " !document.getElementById('warning').hidden;",
                                20s));
    ASSERT_TRUE(eval("consent", "const d = document.querySelector('.fbox'); d.scrollLeft = d.scrollWidth; return true;"));
    ASSERT_TRUE(wait_for_script("consent", "return !document.getElementById('allow').disabled;", 20s));
    ASSERT_TRUE(eval("consent", "document.querySelector('.fbox').scrollLeft = 0; return true;"));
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
