#pragma once

#include "pushclient.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::pushclient {

// The application as the session sees it: a main window with cookies, and notifications.
class FakeApp : public App {
 public:
  bool has_main_window = true;
  std::optional<std::string> cookie_error;
  std::vector<Cookie> cookies;
  std::set<std::string> failing_titles;  // notify() fails for these

  std::optional<Result<std::vector<Cookie>>> main_window_cookies(const std::string& url) override {
    std::lock_guard guard(mutex_);
    cookie_urls.push_back(url);
    if (!has_main_window) return std::nullopt;
    if (cookie_error) return Result<std::vector<Cookie>>(Error{*cookie_error});
    return Result<std::vector<Cookie>>(cookies);
  }

  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard guard(mutex_);
    shown.emplace_back(title, body);
    if (failing_titles.count(title) > 0) return Error{"notification service unavailable"};
    return {};
  }

  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> cookie_urls;

 private:
  std::mutex mutex_;
};

}  // namespace ombrix::pushclient
