#pragma once

// A stand-in for the Zalo watch behind the login window's commands.

#include "zalo_login.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::test {

using namespace std::chrono_literals;

// A watch whose answers the test sets, that records what it is asked, and whose start and
// restart can be held until the test lets them go.
class StandInWatch : public zalo_login::Watch {
 public:
  std::uint64_t ticket() override {
    std::lock_guard g(lock_);
    return switch_offs_;
  }
  std::optional<Status> start(const platform::AppHandle& app, std::uint64_t ticket) override {
    wait_gate();
    std::lock_guard g(lock_);
    if (ticket != switch_offs_) {
      calls_.push_back("start skipped");
      return std::nullopt;
    }
    return start_locked(app);
  }
  std::optional<Status> restart(const platform::AppHandle& app, std::uint64_t ticket,
                                const std::function<void()>& between) override {
    wait_gate();
    {
      std::lock_guard g(lock_);
      if (ticket != switch_offs_) {
        calls_.push_back("restart skipped");
        return std::nullopt;
      }
      calls_.push_back("stop");
    }
    if (between) between();
    std::lock_guard g(lock_);
    return start_locked(app);
  }
  bool running() override {
    std::lock_guard g(lock_);
    return running_;
  }
  std::string state() override {
    std::lock_guard g(lock_);
    return state_;
  }
  std::string detail() override {
    std::lock_guard g(lock_);
    return detail_;
  }
  std::optional<std::string> qr() override {
    std::lock_guard g(lock_);
    return qr_;
  }
  nlohmann::json stats() override {
    std::lock_guard g(lock_);
    nlohmann::json s = stats_;
    s["state"] = state_;
    s["detail"] = detail_;
    return s;
  }
  void reconnect_now() override {
    std::lock_guard g(lock_);
    calls_.push_back("reconnect now");
  }
  bool resync_history() override {
    std::lock_guard g(lock_);
    calls_.push_back("resync");
    return resync_ok_;
  }
  void reset_cursor() override {
    std::lock_guard g(lock_);
    calls_.push_back("reset cursor");
  }
  bool has_credentials() override {
    std::lock_guard g(lock_);
    return has_creds_;
  }

  // ---- test controls ----
  void set(std::string state, bool running, std::optional<std::string> qr = std::nullopt) {
    std::lock_guard g(lock_);
    state_ = std::move(state);
    running_ = running;
    qr_ = std::move(qr);
  }
  // The counters of the statistics record (state and detail come from set()).
  void set_stats(nlohmann::json stats) {
    std::lock_guard g(lock_);
    stats_ = std::move(stats);
  }
  void set_detail(std::string detail) {
    std::lock_guard g(lock_);
    detail_ = std::move(detail);
  }
  void fail_start(std::string error) {
    std::lock_guard g(lock_);
    start_error_ = std::move(error);
  }
  void set_resync_ok(bool ok) {
    std::lock_guard g(lock_);
    resync_ok_ = ok;
  }
  void set_credentials(bool on) {
    std::lock_guard g(lock_);
    has_creds_ = on;
  }
  // The user switches the watch off (the status-bar menu's stop).
  void switch_off() {
    std::lock_guard g(lock_);
    ++switch_offs_;
    running_ = false;
  }
  void hold() {
    std::lock_guard g(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard g(lock_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard g(lock_);
    return calls_;
  }
  bool started_on_main() {
    std::lock_guard g(lock_);
    return started_on_main_;
  }
  // Waits until the calls end with `last` (a worker got there).
  bool wait_for(const std::string& last, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto c = calls();
      if (!c.empty() && c.back() == last) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  Status start_locked(const platform::AppHandle& app) {
    calls_.push_back("start");
    started_on_main_ = started_on_main_ || (app && app->on_main_thread());
    if (!start_error_.empty()) return Error{start_error_};
    running_ = true;
    return {};
  }
  void wait_gate() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return !held_; });
  }
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string state_ = "idle";
  std::string detail_ = "detail <b>x</b>";
  nlohmann::json stats_ = {{"seen", 3}, {"delivered", 2}, {"failed", 1}, {"last_error", ""}};
  bool running_ = false;
  std::optional<std::string> qr_;
  std::string start_error_;
  bool resync_ok_ = true;
  bool has_creds_ = false;
  std::uint64_t switch_offs_ = 0;
  bool started_on_main_ = false;
  std::vector<std::string> calls_;
};

}  // namespace ombrix::test
