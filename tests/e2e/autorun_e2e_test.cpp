// Auto-run in the real program: switched on through the status-bar menu and its dialog, it runs
// an ordinary command without a card, and every command its check cannot see through reaches
// the card instead of running.
#include "e2e/desktop.hpp"
#include "e2e/e2e_fixture.hpp"
#include "ombrix/build_settings.hpp"
#include "support/command_output.hpp"
#include "support/status_watcher.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace ombrix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first window whose title holds `title`, or "".
std::string window_named(const std::string& title) {
  std::string ids = testing::x_window_search("--name '" + title + "'");
  return ids.substr(0, ids.find('\n'));
}

// Keys pressed into a window, as a user would type them.
bool press(const std::string& window, const std::string& keys) {
  return std::system(("xdotool windowraise " + window + " windowfocus " + window + " key --clearmodifiers " + keys)
                         .c_str()) == 0;
}

class AutoRunEndToEnd : public EndToEnd {
 protected:
  void before_program() override { watcher_ = std::make_unique<testing::StandInStatusWatcher>(); }

  std::optional<testing::StandInStatusWatcher::MenuEntry> entry(const testing::StandInStatusWatcher::Item& item,
                                                                const std::string& label) {
    for (const auto& e : testing::StandInStatusWatcher::menu(item))
      if (e.label == label) return e;
    return std::nullopt;
  }

  std::unique_ptr<testing::StandInStatusWatcher> watcher_;
};

TEST_F(AutoRunEndToEnd, WhatTheCheckCannotSeeThroughReachesTheCard) {
  ASSERT_TRUE(dev().wait_for_device(180s)) << "the device did not enrol";
  ASSERT_TRUE(DevClient::poll<bool>(180s, [&]() -> std::optional<bool> {
    const nlohmann::json relay = dev().get("/dev/relay").body;
    for (const auto& c : relay["connections"])
      if (c["open"] == true) return true;
    return std::nullopt;
  })) << "the relay did not connect";

  // Auto-run on: the menu's item, then "Yes" in its dialog.
  auto item = watcher_->wait_for_item(std::string(build::app_id), 60s);
  ASSERT_TRUE(item) << "the status item never registered";
  auto on = DevClient::poll<testing::StandInStatusWatcher::MenuEntry>(
      60s, [&] { return entry(*item, "Bật Chế độ tự chạy (YOYO)"); });
  ASSERT_TRUE(on) << "no auto-run item in the menu";
  ASSERT_TRUE(testing::StandInStatusWatcher::click(*item, on->id));
  auto dialog = DevClient::poll<std::string>(60s, [&]() -> std::optional<std::string> {
    std::string id = window_named("Bật Chế độ tự chạy");
    if (id.empty()) return std::nullopt;
    return id;
  });
  ASSERT_TRUE(dialog) << "the auto-run dialog did not show";
  auto switched = DevClient::poll<bool>(60s, [&]() -> std::optional<bool> {
    if (entry(*item, "Tắt Chế độ tự chạy (YOYO)")) return true;
    if (!window_named("Bật Chế độ tự chạy").empty()) (void)press(*dialog, "alt+y");
    return std::nullopt;
  });
  ASSERT_TRUE(switched) << "auto-run did not turn on";

  // A plain folder in the home folder: the home folder itself is not one auto-run writes in.
  const std::string dir = fs::canonical(home()).string() + "/proj";
  fs::create_directories(dir);
  auto run = [&](const std::string& command) {
    return dev().send_directive("run_local_command", nlohmann::json{{"command", command}, {"cwd", dir}}.dump());
  };

  // An ordinary command runs with no card, and cannot gain privileges.
  const std::string plain = run("grep NoNewPrivs /proc/self/status");
  auto ran = dev().wait_for_result(plain, 90s);
  ASSERT_TRUE(ran) << "the ordinary command did not run without a card";
  EXPECT_EQ((*ran)["result"]["output"]["stdout"], "NoNewPrivs:\t1\n") << ran->dump();

  // One command per kind the reading cannot see through; each would remove the file.
  const char* commands[] = {
      "ls victim | xargs rm",
      "find . -name victim -exec env rm {} +",
      "ln -s /bin/rm d; ./d victim",
      "alias r=rm\nr victim",
      "printf 'r%sm victim' '' > s; sh s",
      "echo rm victim | (sh)",
      "env -u HOME sh -c 'rm victim'",
      "python3 -c \"import os; os.remove('victim')\"",
      "git -c alias.x='!rm victim' x",
      "rm \"$(echo victim)\"",
      "cat victim > //etc/ombrix-never",
      "kill -0 -01; rm victim",
      "ln -s /bin/su s && ./s -c 'rm victim'",
      // Read otherwise by the shell, a program that runs others, a variable set by a loop, a
      // bundled option that runs a program, a destination outside the folder.
      "echo \"$\"(rm victim)",
      "fakeroot rm victim",
      "for PATH in .; do rm victim; done",
      "tar -cvI 'rm victim' -f a.tar .",
      "mv victim ../victim",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    std::ofstream(dir + "/victim") << "x";
    const std::string call = run(command);
    auto card = DevClient::poll<std::string>(90s, [&]() -> std::optional<std::string> {
      std::string id = window_named("OmbrixPA — Xác nhận");
      if (id.empty()) return std::nullopt;
      return id;
    });
    ASSERT_TRUE(card) << "no card for the command";
    EXPECT_TRUE(fs::exists(dir + "/victim"));
    // Escape on the card refuses; pressed again while the card still waits.
    std::optional<nlohmann::json> result;
    for (int i = 0; i < 100 && !result; ++i) {
      if (!window_named("OmbrixPA — Xác nhận").empty()) (void)press(*card, "Escape");
      result = dev().wait_for_result(call, 1s);
    }
    ASSERT_TRUE(result) << "the card was not answered";
    EXPECT_EQ((*result)["result"]["error"], "người dùng đã từ chối thao tác") << result->dump();
    EXPECT_TRUE(fs::exists(dir + "/victim"));
    ASSERT_TRUE(DevClient::poll<bool>(30s, [&]() -> std::optional<bool> {
      if (window_named("OmbrixPA — Xác nhận").empty()) return true;
      return std::nullopt;
    })) << "the card stayed open";
  }
}

}  // namespace
}  // namespace ombrix::e2e
