#pragma once

#include "relay_computeruse.hpp"
#include "support/local_fixture.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

// A temporary folder, an in-memory keychain, short driver time limits and the stand-in driver
// named by the environment and scripted through a file. The session slot starts and ends empty.
class DriverFixture : public LocalFixture {
 protected:
  DriverFixture() : LocalFixture("ombrix-cua") {}

  void SetUp() override {
    LocalFixture::SetUp();
    if (HasFatalFailure()) return;
    log_file = (tmp / "driver.log").string();
    relay_computeruse::override_limits_for_tests({std::chrono::milliseconds(10000), std::chrono::milliseconds(10000)});
    ::setenv(relay_computeruse::kPathVariable, OMBRIX_FAKE_CUA_DRIVER, 1);
    script(nlohmann::json::object());
    relay_computeruse::session_lock().clear();
  }
  void TearDown() override {
    relay_computeruse::session_lock().clear();
    ::unsetenv("OMBRIX_FAKE_CUA_SCRIPT");
    ::unsetenv(relay_computeruse::kPathVariable);
    LocalFixture::TearDown();
  }

  // Writes the stand-in's script; its log always goes to log_file.
  void script(nlohmann::json s) {
    s["log"] = log_file;
    const auto path = tmp / "script.json";
    std::ofstream(path) << s.dump();
    ::setenv("OMBRIX_FAKE_CUA_SCRIPT", path.c_str(), 1);
  }

  // Every record the stand-in logged so far.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_file);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> records(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r["event"] == event) out.push_back(r);
    return out;
  }
  // The lines the stand-in received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (auto& r : records("recv")) out.push_back(r["line"].get<std::string>());
    return out;
  }
  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> out;
    for (auto& r : records("start")) out.push_back(r["pid"].get<pid_t>());
    return out;
  }

  // One exchange in the calling order every user follows: lock, ensure, call, empty on error.
  Result<nlohmann::json> call(std::string_view tool, const nlohmann::json& args = nlohmann::json::object()) {
    auto guard = relay_computeruse::session_lock();
    auto session = relay_computeruse::ensure_session(guard);
    if (!session) {
      guard.clear();
      return Error{session.error()};
    }
    auto result = (*session)->call_tool(tool, args, relay_computeruse::limits().call);
    if (!result) guard.clear();
    return result;
  }

  bool slot_empty() { return !relay_computeruse::session_lock().slot(); }

  // True when `pid` is no child of ours any more: ended and reaped, no zombie left.
  static bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  }

  // Waits until our child `pid` has ended (as waitid sees it, without reaping it).
  static bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string log_file;
};

}  // namespace ombrix::testing
