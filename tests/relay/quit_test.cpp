// The quit gate: the program's end waits for work in progress, and work that would start after
// quitting began never starts.
#include "quit.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace ombrix::quit {
namespace {

using namespace std::chrono_literals;

TEST(QuitGate, WaitsForWorkInProgressAndParksWhatWouldStartLater) {
  // Parked threads wait on the gate for good: it is never destroyed.
  static auto& gate = *new Gate;
  std::atomic<bool> finish{false}, late_entered{false};
  gate.enter();
  std::thread busy([&] {
    while (!finish) std::this_thread::sleep_for(1ms);
    gate.leave();
  });
  gate.close();
  EXPECT_TRUE(gate.closing());
  EXPECT_EQ(gate.busy(), 1u);
  EXPECT_FALSE(gate.wait_idle(0ms));

  std::atomic<pid_t> late{0};
  std::thread([&] {
    late = static_cast<pid_t>(::syscall(SYS_gettid));
    gate.enter();
    late_entered = true;  // never reached
  }).detach();
  // Until the late thread sleeps: in enter(), the only place it can.
  auto sleeping = [&] {
    std::ifstream stat("/proc/self/task/" + std::to_string(late.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  };
  while (late == 0 || !sleeping()) std::this_thread::sleep_for(1ms);

  finish = true;
  EXPECT_TRUE(gate.wait_idle(60s));
  busy.join();
  EXPECT_EQ(gate.busy(), 0u);
  // Had it entered, it would still count as work and the wait above would have failed.
  EXPECT_FALSE(late_entered);
}

}  // namespace
}  // namespace ombrix::quit
