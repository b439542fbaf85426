#pragma once

// Fixtures the session tests share: the HTTPS test service, a device session on top of it, and
// poll cycles on top of that.

#include "keychain.hpp"
#include "pushclient.hpp"
#include "session/session_app.hpp"
#include "support/session_service.hpp"
#include "support/test_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::pushclient {

// The test service; the session time limit is at its default when each test starts and ends.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { set_session_time_limit_for_tests(kSessionTimeLimit); }
  void TearDown() override { set_session_time_limit_for_tests(kSessionTimeLimit); }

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
