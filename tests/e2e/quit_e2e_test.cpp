// The ways the program ends, each with every kind of child running: a shell command (whose
// result is owed) with a background job, the computer-use driver after it stopped reading, and
// the Zalo bridge. Afterwards no process the program started is left, and the command's result
// was posted.
#include "e2e/e2e_fixture.hpp"
#include "support/process_probe.hpp"
#include "support/status_watcher.hpp"

#include "computeruse_optin.hpp"
#include "grants.hpp"
#include "ombrix/build_settings.hpp"
#include "ombrix_relay_core/capability.hpp"
#include "secret_keychain.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace ombrix::e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Every process whose chain of parents reaches `root` (not `root` itself), with its command line.
std::map<pid_t, std::string> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) parent[std::stoi(name)] = ppid;
  }
  std::map<pid_t, std::string> out;
  for (const auto& [pid, ppid] : parent) {
    pid_t up = ppid;
    for (int depth = 0; up > 1 && up != root && depth < 64; ++depth) {
      auto it = parent.find(up);
      up = it == parent.end() ? 0 : it->second;
    }
    if (up != root) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    out[pid] = text;
  }
  return out;
}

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

  std::string command() const { return "echo $$ > shell.pid; sleep 600 & echo $! > job.pid; wait"; }
  pid_t pid_in(const std::string& file) const {
    pid_t pid = 0;
    std::ifstream(dir_ + "/" + file) >> pid;
    return pid;
  }

  std::string dir_;
  std::unique_ptr<testing::StandInStatusWatcher> watcher_;
};

TEST_P(QuitEndToEnd, NothingTheProgramStartedOutlivesItAndTheOwedResultIsPosted) {
  ASSERT_TRUE(dev().wait_for_device(180s)) << "the device did not enrol";
  const pid_t program_pid = program().pid();

  // The driver (done with the readiness check) and the bridge run.
  auto children = DevClient::poll<std::map<pid_t, std::string>>(180s, [&]() -> std::optional<std::map<pid_t, std::string>> {
    auto now = descendants(program_pid);
    if (contains(now, "cua-driver") && contains(now, "ombrix-zalo")) return now;
    return std::nullopt;
  });
  ASSERT_TRUE(children) << "the driver and the bridge did not both start";

  const std::string call = dev().send_directive("run_local_command", json{{"command", command()}, {"cwd", dir_}}.dump());
  ASSERT_TRUE(DevClient::poll<bool>(180s, [&]() -> std::optional<bool> {
    if (pid_in("shell.pid") > 0 && pid_in("job.pid") > 0) return true;
    return std::nullopt;
  })) << "the command did not start";

  // What the program started, its own browser engine processes included.
  const auto started = descendants(program_pid);
  ASSERT_TRUE(started.count(pid_in("shell.pid")));
  ASSERT_TRUE(started.count(pid_in("job.pid")));

  if (GetParam() == 0) {
    auto item = watcher_->wait_for_item(std::string(build::app_id), 60s);
    ASSERT_TRUE(item) << "the status item never registered";
    auto menu = testing::StandInStatusWatcher::wait_for_menu(*item, 11, 60s);
    auto quit = std::find_if(menu.begin(), menu.end(), [](const auto& e) { return e.label == "Thoát"; });
    ASSERT_NE(quit, menu.end());
    ASSERT_TRUE(testing::StandInStatusWatcher::click(*item, quit->id));
  } else {
    ASSERT_EQ(::kill(program_pid, GetParam()), 0);
  }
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

INSTANTIATE_TEST_SUITE_P(Endings, QuitEndToEnd, ::testing::Values(0, SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) -> std::string {
                           switch (info.param) {
                             case SIGTERM: return "Sigterm";
                             case SIGINT: return "Sigint";
                             case SIGHUP: return "Sighup";
                             default: return "MenuQuit";
                           }
                         });

}  // namespace
}  // namespace ombrix::e2e
