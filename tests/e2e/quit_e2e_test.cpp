// The ways the program ends, each with every kind of child running: a shell command (whose
// result is owed) with background jobs (one in its group, one in a session of its own, one
// double-forked), the computer-use driver after it stopped reading, and the Zalo bridge.
// Afterwards no process the program started is left, and the command's result was posted. And
// each with consent cards: the open one, one queued behind it and one that arrives during the
// quit all get their result.
#include "e2e/e2e_fixture.hpp"
#include "support/command_output.hpp"
#include "support/process_probe.hpp"
#include "support/status_watcher.hpp"

#include "computeruse_optin.hpp"
#include "grants.hpp"
#include "ombrix/build_settings.hpp"
#include "ombrix_relay_core/capability.hpp"
#include "secret_keychain.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace ombrix::e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::map<pid_t, std::string> descendants(pid_t root) { return program_processes(root); }

bool contains(const std::map<pid_t, std::string>& procs, const std::string& word) {
  return std::any_of(procs.begin(), procs.end(), [&](const auto& p) { return p.second.find(word) != std::string::npos; });
}

// How the program is asked to end: a signal to its process, or 0 for the status menu's "Thoát".
class QuitEndToEnd : public EndToEnd, public ::testing::WithParamInterface<int> {
 protected:
  void before_program() override {
    char pattern[] = "/tmp/ombrix-quit-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = fs::canonical(pattern).string();
    // The driver answers the readiness check, then stops reading its input.
    std::ofstream(dir_ + "/script.json") << json{{"log", dir_ + "/driver.log"}, {"stop_reading_after", 3}}.dump();
    ::setenv("OMBRIX_FAKE_CUA_SCRIPT", (dir_ + "/script.json").c_str(), 1);
    platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
    computeruse_optin::set_enabled(true);
    // Opted in to Zalo with a stand-in session: the bridge starts with the program.
    ASSERT_EQ(std::system((std::string(OMBRIX_SOURCE_DIR) + "/scripts/zalo-dev-optin").c_str()), 0);
    platform::SecretKeychain keychain{std::string(build::app_id)};
    ASSERT_TRUE(keychain.set(build::keychain_service, "zalo_capture_scope", "all-v1"));
    ::unsetenv("OMBRIX_ZALO_CONTROL");
    ::unsetenv("OMBRIX_ZALO_SCENARIO");
    // Runs under a remembered grant: no card.
    grants::remember({"run_local_command", dir_, ombrix_relay_core::capability::Sensitivity::Execute, command(), "chạy lệnh", 1, std::nullopt});
    if (GetParam() == 0) watcher_ = std::make_unique<testing::StandInStatusWatcher>();
  }
  void TearDown() override {
    EndToEnd::TearDown();
    ::unsetenv("OMBRIX_FAKE_CUA_SCRIPT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string command() const {
    return "echo $$ > shell.pid; sleep 600 & echo $! > job.pid;"
           " setsid -f sh -c 'echo $$ > escaped.pid; exec sleep 600';"
           " (sh -c 'echo $$ > forked.pid; exec sleep 600' &); wait";
  }
  // The command's processes, once each has written its pid.
  std::optional<std::vector<pid_t>> command_pids() const {
    std::vector<pid_t> pids;
    for (const char* f : {"shell.pid", "job.pid", "escaped.pid", "forked.pid"}) {
      if (pid_in(f) <= 0) return std::nullopt;
      pids.push_back(pid_in(f));
    }
    return pids;
  }
  // Waits for the device, the driver and the bridge, then sends the command (under its grant) and
  // waits until each of its processes has written its pid: the call id into `call`, the pids into
  // `pids`.
  void start_command(std::string& call, std::vector<pid_t>& pids) {
    ASSERT_TRUE(dev().wait_for_device(180s)) << "the device did not enrol";
    const pid_t program_pid = program().pid();
    auto children = DevClient::poll<std::map<pid_t, std::string>>(180s, [&]() -> std::optional<std::map<pid_t, std::string>> {
      auto now = descendants(program_pid);
      if (contains(now, "cua-driver") && contains(now, "ombrix-zalo")) return now;
      return std::nullopt;
    });
    ASSERT_TRUE(children) << "the driver and the bridge did not both start";
    call = dev().send_directive("run_local_command", json{{"command", command()}, {"cwd", dir_}}.dump());
    auto found = DevClient::poll<std::vector<pid_t>>(180s, [&] { return command_pids(); });
    ASSERT_TRUE(found) << "the command did not start";
    pids = std::move(*found);
  }
  // Asks the program to end as the case says.
  void end_program() {
    if (GetParam() == 0) {
      auto item = watcher_->wait_for_item(std::string(build::app_id), 60s);
      ASSERT_TRUE(item) << "the status item never registered";
      auto menu = testing::StandInStatusWatcher::wait_for_menu(*item, 11, 60s);
      auto quit = std::find_if(menu.begin(), menu.end(), [](const auto& e) { return e.label == "Thoát"; });
      ASSERT_NE(quit, menu.end());
      ASSERT_TRUE(testing::StandInStatusWatcher::click(*item, quit->id));
    } else {
      ASSERT_EQ(::kill(program().pid(), GetParam()), 0);
    }
  }
  pid_t pid_in(const std::string& file) const {
    pid_t pid = 0;
    std::ifstream(dir_ + "/" + file) >> pid;
    return pid;
  }

  std::string dir_;
  std::unique_ptr<testing::StandInStatusWatcher> watcher_;
};

TEST_P(QuitEndToEnd, NothingTheProgramStartedOutlivesItAndTheOwedResultIsPosted) {
  // The driver (done with the readiness check) and the bridge run, and the command.
  std::string call;
  std::vector<pid_t> pids;
  start_command(call, pids);
  if (HasFatalFailure()) return;

  // What the program started, its own browser engine processes included.
  const auto started = descendants(program().pid());
  for (pid_t pid : pids) ASSERT_TRUE(started.count(pid)) << pid << " is not found as the program's";

  end_program();
  if (HasFatalFailure()) return;
  auto code = DevClient::poll<int>(90s, [&] { return program().exited(); });
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0);

  for (const auto& [pid, cmdline] : started)
    EXPECT_TRUE(test::dies_within(pid, 30s)) << "left running: " << pid << " " << cmdline;

  auto result = dev().wait_for_result(call, 30s);
  ASSERT_TRUE(result) << "the command's result was not posted";
  EXPECT_EQ((*result)["result"]["ok"], true) << result->dump();
  EXPECT_EQ((*result)["result"]["output"]["exit_code"], nullptr) << result->dump();
}

// The card open when the quit begins, the directive queued behind it and one that arrives during
// the quit: each gets its result before the program ends.
TEST_P(QuitEndToEnd, EveryDirectiveGetsItsResult) {
  ASSERT_TRUE(dev().wait_for_device(180s)) << "the device did not enrol";
  auto connected = [&]() -> std::optional<bool> {
    const json relay = dev().get("/dev/relay").body;
    if (relay["connections"].empty()) return std::nullopt;
    for (const auto& [id, count] : relay["queued"].items())
      if (count != 0) return std::nullopt;
    return true;
  };
  ASSERT_TRUE(DevClient::poll<bool>(180s, connected)) << "the relay did not connect";
  // Not under the remembered grant: it asks on the card.
  const std::string open = dev().send_directive("run_local_command", json{{"command", "touch opened"}, {"cwd", dir_}}.dump());
  ASSERT_TRUE(DevClient::poll<bool>(180s, [&]() -> std::optional<bool> {
    if (testing::x_window_search("--name 'OmbrixPA — Xác nhận'").empty()) return std::nullopt;
    return true;
  })) << "no card";
  const std::string queued = dev().send_directive("run_local_command", json{{"command", "touch queued"}, {"cwd", dir_}}.dump());
  // Written to the program's stream before the quit begins.
  ASSERT_TRUE(DevClient::poll<bool>(60s, connected));

  end_program();
  if (HasFatalFailure()) return;
  const std::string late = dev().send_directive("run_local_command", json{{"command", "touch late"}, {"cwd", dir_}}.dump());
  if (GetParam() == SIGTERM) {
    // More of the same while it ends: nothing changes, the status stays 0. The program is not
    // reaped before this stops, so its pid is still its own.
    const pid_t pid = program().pid();
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      ::kill(pid, SIGTERM);
      std::this_thread::sleep_for(5ms);
    }
  }
  auto code = DevClient::poll<int>(90s, [&] { return program().exited(); });
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(*code, 0);

  const std::pair<std::string, std::string> expected[] = {
      {open, "người dùng đã từ chối thao tác"},
      {queued, "không chạy được lệnh: chương trình đang thoát"},
      {late, "không chạy được lệnh: chương trình đang thoát"},
  };
  for (const auto& [call, error] : expected) {
    auto result = dev().wait_for_result(call, 10s);
    ASSERT_TRUE(result) << "no result for " << call;
    EXPECT_EQ((*result)["result"]["error"], error) << result->dump();
  }
  for (const char* file : {"opened", "queued", "late"}) EXPECT_FALSE(fs::exists(dir_ + "/" + file)) << file;
}

INSTANTIATE_TEST_SUITE_P(Endings, QuitEndToEnd, ::testing::Values(0, SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) -> std::string {
                           switch (info.param) {
                             case SIGTERM: return "Sigterm";
                             case SIGINT: return "Sigint";
                             case SIGHUP: return "Sighup";
                             default: return "MenuQuit";
                           }
                         });

// Killed outright: the command, its jobs however they left its group, the driver and the bridge
// end all the same.
class KilledEndToEnd : public QuitEndToEnd {};

TEST_P(KilledEndToEnd, NothingTheProgramStartedOutlivesIt) {
  std::string call;
  std::vector<pid_t> pids;
  start_command(call, pids);
  if (HasFatalFailure()) return;
  const pid_t program_pid = program().pid();
  const auto started = descendants(program_pid);

  ASSERT_EQ(::kill(program_pid, SIGKILL), 0);
  auto code = DevClient::poll<int>(90s, [&] { return program().exited(); });
  ASSERT_TRUE(code);
  for (pid_t pid : pids) EXPECT_TRUE(test::dies_within(pid, 30s)) << "left running: " << pid;
  for (const auto& [pid, cmdline] : started) {
    if (cmdline.find("cua-driver") != std::string::npos || cmdline.find("ombrix-zalo") != std::string::npos) {
      EXPECT_TRUE(test::dies_within(pid, 30s)) << "left running: " << pid << " " << cmdline;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sigkill, KilledEndToEnd, ::testing::Values(SIGKILL),
                         [](const ::testing::TestParamInfo<int>&) -> std::string { return "Sigkill"; });

}  // namespace
}  // namespace ombrix::e2e
