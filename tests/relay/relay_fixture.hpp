#pragma once

// Shared by the relay tests: the in-memory application pumped on the test's thread while the
// relay's work runs on a worker thread, as in the program.

#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace ombrix::testing {

// Runs `fn` on a worker thread; the calling (main) thread pumps the application meanwhile.
template <typename T>
class Worker {
 public:
  Worker(platform::FakeApp& app, std::function<T()> fn) : app_(app) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      result_.emplace(fn());
      done_ = true;
    });
  }
  ~Worker() {
    if (thread_.joinable()) {
      app_.pump_until([&] { return done_.load(); }, std::chrono::seconds(60));
      thread_.join();
    }
  }
  // Pumps until the worker has finished; its result.
  T get() {
    EXPECT_TRUE(app_.pump_until([&] { return done_.load(); }, std::chrono::seconds(60)));
    thread_.join();
    return std::move(*result_);
  }
  bool done() const { return done_.load(); }

 private:
  platform::FakeApp& app_;
  std::optional<T> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Pumps until `condition` holds (generous: a loaded machine is slow).
inline bool pump_until(platform::FakeApp& app, const std::function<bool()>& condition) {
  return app.pump_until(condition, std::chrono::seconds(60));
}

}  // namespace ombrix::testing
