#pragma once

#include "fake_app.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrix::pushclient {

using Shown = std::vector<std::pair<std::string, std::string>>;

// The in-memory application with the main window open, recording every notification attempt;
// notifications with a title in `failing_titles` fail.
class SessionApp : public platform::FakeApp {
 public:
  SessionApp() {
    platform::WindowOptions main;
    main.label = "main";
    main.url = "https://service.invalid/dashboard";
    main.visible = false;
    (void)create_window(main);
  }

  Status notify(std::string_view title, std::string_view body) override {
    {
      std::lock_guard guard(mutex_);
      attempts_.emplace_back(title, body);
      if (failing_titles_.count(std::string(title)) > 0) return Error{"notification service unavailable"};
    }
    return platform::FakeApp::notify(title, body);
  }

  void fail_title(const std::string& title) {
    std::lock_guard guard(mutex_);
    failing_titles_.insert(title);
  }
  void reset_notifications(std::set<std::string> failing) {
    std::lock_guard guard(mutex_);
    attempts_.clear();
    failing_titles_ = std::move(failing);
  }
  Shown attempts() const {
    std::lock_guard guard(mutex_);
    return attempts_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> failing_titles_;
  Shown attempts_;
};

// Runs `fn` on a worker thread while this (the application's main) thread pumps posted work, as
// the session's callers do.
template <typename Fn>
auto off_main(platform::FakeApp& app, Fn fn) {
  using R = decltype(fn());
  std::atomic<bool> done{false};
  if constexpr (std::is_void_v<R>) {
    std::thread worker([&] {
      fn();
      done = true;
    });
    app.pump_until([&] { return done.load(); }, std::chrono::seconds(30));
    worker.join();
  } else {
    std::optional<R> result;
    std::thread worker([&] {
      result.emplace(fn());
      done = true;
    });
    app.pump_until([&] { return done.load(); }, std::chrono::seconds(30));
    worker.join();
    return std::move(*result);
  }
}

}  // namespace ombrix::pushclient
