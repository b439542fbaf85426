#include "session/session_app.hpp"
#include "keychain.hpp"
#include "pushclient.hpp"
#include "pushmap.hpp"
#include "support/session_service.hpp"
#include "support/test_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ombrix::pushclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Reply;
using testing::SessionEndpoints;
using testing::TestService;

std::string items_json(std::initializer_list<std::int64_t> ids) {
  nlohmann::json items = nlohmann::json::array();
  for (auto id : ids) items.push_back({{"id", id}, {"title", "T" + std::to_string(id)}, {"body", "B" + std::to_string(id)}});
  return items.dump();
}

void set_memory_cursor(std::int64_t v) {
  std::lock_guard guard(LAST_CURSOR.lock);
  LAST_CURSOR.value = v;
}

class PollThread : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_keychain(chain);
    endpoints.accept_session_cookie("session-cookie-secret");
    app->set_cookies({{"ombrix_rt", "session-cookie-secret", "", ""}});
    set_memory_cursor(0);
    set_watch_state_reporter(nullptr);
  }
  void TearDown() override { set_watch_state_reporter(nullptr); }

  std::shared_ptr<platform::MemoryKeychain> chain = std::make_shared<platform::MemoryKeychain>();
  TestService service;
  SessionEndpoints endpoints{service};
  std::shared_ptr<SessionApp> app = std::make_shared<SessionApp>();
  void cycle() {
    off_main(*app, [&] { run_cycle(*app); });
  }
};

// Its own program: the detached poll thread outlives the test, so the process ends with it.
TEST_F(PollThread, TheThreadLoadsTheCursorAndPollsOnItsIntervalOncePerProcess) {
  keyring_set("cursor", "100");
  endpoints.feed({Reply::json(R"({"enabled":true,"items":)" + items_json({100, 101}) + "}")});
  set_poll_timings_for_tests({std::chrono::milliseconds(10), std::chrono::milliseconds(20)});
  spawn(app);
  spawn(app);  // a second start never polls
  app->pump_until([&] { return service.count("GET", "/api/v1/me/desktop/notifications") >= 3; },
                  std::chrono::seconds(20));
  EXPECT_TRUE(RUNNING.load());
  auto polls = service.requests("GET", "/api/v1/me/desktop/notifications");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].param("since"), "100") << "the stored cursor is loaded first";
  EXPECT_EQ(polls[1].param("since"), "101");
  EXPECT_EQ(app->attempts().front(), (std::pair<std::string, std::string>{"T101", "B101"}));
  // One loop only: refreshes and polls stay in step (two loops would interleave extra refreshes).
  EXPECT_LE(endpoints.refreshes(), service.count("GET", "/api/v1/me/desktop/notifications") + 1);
  // The detached thread keeps polling this fixture's objects; end the process here.
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace ombrix::pushclient
