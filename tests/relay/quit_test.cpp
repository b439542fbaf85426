// The quit gate: the program's end waits for work in progress; work that arrives while it waits
// only reports, and work that would start after the wait never starts.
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
  EXPECT_EQ(gate.enter(), Admit::Run);
  std::thread busy([&] {
    while (!finish) std::this_thread::sleep_for(1ms);
    gate.leave();
  });
  gate.close();
  EXPECT_TRUE(gate.closing());
  EXPECT_EQ(gate.busy(), 1u);
  EXPECT_FALSE(gate.wait_idle(0ms));

  // Arriving while the quit waits: counted, but it only reports.
  EXPECT_EQ(gate.enter(), Admit::ReportOnly);
  EXPECT_EQ(gate.busy(), 2u);
  gate.leave();

  finish = true;
  EXPECT_TRUE(gate.wait_idle(60s));
  busy.join();
  EXPECT_EQ(gate.busy(), 0u);
  gate.finish();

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
  EXPECT_EQ(gate.busy(), 0u);
  EXPECT_FALSE(late_entered);
}

// Work that comes and goes within the quiet time holds the wait until it has been quiet that long.
TEST(QuitGate, WaitLastsUntilNoWorkCameForTheQuietTime) {
  Gate gate;
  gate.close();
  std::atomic<std::chrono::steady_clock::time_point> left{};
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.enter(), Admit::ReportOnly);
    left = std::chrono::steady_clock::now();
    gate.leave();
  });
  EXPECT_TRUE(gate.wait_idle(60s, 400ms));
  const auto ended = std::chrono::steady_clock::now();
  late.join();
  // The late work came at about 100 ms; the wait ended at least the quiet time after it left.
  EXPECT_GE(ended - left.load(), 400ms);
  // The ceiling bounds it even when work never leaves.
  EXPECT_EQ(gate.enter(), Admit::ReportOnly);
  EXPECT_FALSE(gate.wait_idle(50ms, 400ms));
  gate.leave();
}

}  // namespace
}  // namespace ombrix::quit
