#include "session/session_fixture.hpp"
#include "keychain.hpp"
#include "pushclient.hpp"
#include "pushmap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ombrix::pushclient {
namespace {

using testing::Reply;

class PollThread : public PollTest {};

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
