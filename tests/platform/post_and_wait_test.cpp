#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::platform {
namespace {

using namespace std::chrono_literals;

bool ready(const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(PostAndWait, RunsOnTheMainThreadInPostingOrderAndWaits) {
  FakeApp app;
  std::vector<std::string> ran;
  bool on_main = false;
  app.post([&] { ran.push_back("posted first"); });
  auto caller = std::async(std::launch::async, [&] {
    app.post_and_wait([&] {
      on_main = app.on_main_thread();
      ran.push_back("waited");
    });
  });
  // Nothing runs until the main thread pumps, so the caller is still waiting.
  EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(app.pump_until([&] { return ready(caller); }));
  caller.get();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(ran, (std::vector<std::string>{"posted first", "waited"}));
}

TEST(PostAndWait, RunsInlineOnTheMainThread) {
  FakeApp app;
  bool ran = false;
  app.post_and_wait([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(app.pump(), 0);
}

TEST(PostAndWait, AnExceptionReachesTheWaitingCaller) {
  FakeApp app;
  auto caller = std::async(std::launch::async, [&] {
    app.post_and_wait([] { throw std::runtime_error("from the main thread"); });
  });
  // The main thread itself carries on.
  ASSERT_TRUE(app.pump_until([&] { return ready(caller); }));
  try {
    caller.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from the main thread");
  }

  EXPECT_THROW(app.post_and_wait([] { throw std::runtime_error("inline"); }), std::runtime_error);
}

}  // namespace
}  // namespace ombrix::platform
