#pragma once

// Fixtures the session tests share: the HTTPS test service, a device session on top of it, and
// poll cycles on top of that.

#include "keychain.hpp"
#include "pushclient.hpp"
#include "session/session_app.hpp"
#include "support/session_service.hpp"
#include "support/stderr_log.hpp"
#include "support/test_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrix::pushclient {

using testing::StderrLog;

// The test service; the session time limit is at its default when each test starts and ends,
// and nothing the service treats as a secret may reach standard error during the test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_time_limit_for_tests(kSessionTimeLimit);
    err_ = std::make_unique<StderrLog>();
  }
  void TearDown() override {
    set_session_time_limit_for_tests(kSessionTimeLimit);
    if (err_) err_->release(secrets());
  }

  // The texts that must never reach standard error.
  virtual std::vector<std::string> secrets() const { return extra_secrets; }

  // Standard error written from now on: `auto m = err_mark(); ...; err_since(m)`.
  std::size_t err_mark() const { return err_->mark(); }
  std::string err_since(std::size_t mark) const { return err_->since(mark); }

  // Runs a call that is meant to hang under a short session limit, then restores the normal
  // one, so that the other calls of a test keep the limit they have in the program.
  template <typename F>
  auto with_short_limit(std::chrono::milliseconds limit, F&& call) {
    set_session_time_limit_for_tests(limit);
    struct Restore {
      ~Restore() { set_session_time_limit_for_tests(kSessionTimeLimit); }
    } restore;
    return call();
  }
  // How long a hanging call may take before it counts as failed.
  static constexpr std::chrono::milliseconds kHangLimit{400};

  std::vector<std::string> extra_secrets;
  std::unique_ptr<StderrLog> err_;
  testing::TestService service;
};

// A memory keychain, the service's session endpoints that take the dashboard's session cookie,
// and the in-memory application with the main window.
class SessionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    platform::set_keychain(chain);
    endpoints.accept_session_cookie("session-cookie-secret");
  }

  std::vector<std::string> secrets() const override {
    auto all = ServiceTest::secrets();
    for (auto& s : endpoints.secrets()) all.push_back(std::move(s));
    return all;
  }

  std::shared_ptr<platform::MemoryKeychain> chain = std::make_shared<platform::MemoryKeychain>();
  testing::SessionEndpoints endpoints{service};
  std::shared_ptr<SessionApp> app = std::make_shared<SessionApp>();
};

inline void set_memory_cursor(std::int64_t v) {
  std::lock_guard guard(LAST_CURSOR.lock);
  LAST_CURSOR.value = v;
}

// A feed's items with the ids `ids`, titled "T<id>" with the body "B<id>".
inline std::string items_json(std::initializer_list<std::int64_t> ids) {
  nlohmann::json items = nlohmann::json::array();
  for (auto id : ids) items.push_back({{"id", id}, {"title", "T" + std::to_string(id)}, {"body", "B" + std::to_string(id)}});
  return items.dump();
}

// Poll cycles: the session cookie in the main window, the cursor in memory at 0 and no
// watch-state reporter.
class PollTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    app->set_cookies({{"ombrix_rt", "session-cookie-secret", "", ""}});
    set_memory_cursor(0);
    set_watch_state_reporter(nullptr);
  }
  void TearDown() override {
    set_watch_state_reporter(nullptr);
    SessionTest::TearDown();
  }

  void cycle() {
    off_main(*app, [&] { run_cycle(*app); });
  }
};

}  // namespace ombrix::pushclient
