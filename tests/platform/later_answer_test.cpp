// A command may hand its answer to a worker and give it later, from another thread.

#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ombrix::platform {
namespace {

using namespace std::chrono_literals;

class LaterAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<FakeApp>();
    app->set_access_gate([](std::string_view, std::string_view, std::string_view) -> Status { return {}; });
    app->set_command_handler([this](const Invocation& call, Responder& responder) {
      if (call.command == "now") {
        responder.resolve("now");
      } else if (call.command == "later") {
        LaterAnswer answer = responder.later();
        responder.resolve("too early");  // the responder itself answers nothing any more
        std::thread([answer] {
          std::this_thread::sleep_for(20ms);
          answer(nlohmann::json{{"from", "worker"}});
          answer(Error{"second answer"});  // ignored
        }).detach();
      } else if (call.command == "later_reject") {
        std::thread([answer = responder.later()] { answer(Error{"đã hỏng"}); }).detach();
      } else if (call.command == "dropped") {
        std::thread([answer = responder.later()] {}).detach();
      } else if (call.command == "kept") {
        kept = responder.later();
      } else {
        return false;
      }
      return true;
    });
  }
  std::shared_ptr<FakeApp> app;
  LaterAnswer kept;
};

TEST_F(LaterAnswerTest, AnswersGivenLaterReachThePage) {
  EXPECT_EQ(app->invoke("main", "local://x", "now").value(), "now");
  auto later = app->invoke("main", "local://x", "later");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later.value(), nlohmann::json({{"from", "worker"}}));
  auto rejected = app->invoke("main", "local://x", "later_reject");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "đã hỏng");
}

TEST_F(LaterAnswerTest, AnAnswerDroppedUnansweredRejectsWithNoAnswer) {
  auto dropped = app->invoke("main", "local://x", "dropped");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "no answer");
}

TEST_F(LaterAnswerTest, AnAnswerNeverGivenLeavesTheCallWaitingUntilItsLimit) {
  app->set_later_answer_limit(100ms);
  auto waiting = app->invoke("main", "local://x", "kept");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "no answer");
  ASSERT_TRUE(kept);
  kept(nlohmann::json(1));  // too late for that call, and harmless
  app->pump();
}

}  // namespace
}  // namespace ombrix::platform
