#include "session/session_fixture.hpp"
#include "keychain.hpp"
#include "pushclient.hpp"
#include "pushmap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ombrix::pushclient {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Reply;

std::int64_t memory_cursor() {
  std::lock_guard guard(LAST_CURSOR.lock);
  return LAST_CURSOR.value;
}

class Poll : public PollTest {};

TEST_F(Poll, CyclesShowNewItemsAndMoveTheCursorForward) {
  struct Case {
    const char* name;
    std::int64_t cursor;
    std::string reply;
    std::set<std::string> failing;
    Shown shown;
    std::int64_t cursor_after;
    std::optional<std::string> stored_after;
  };
  const std::vector<Case> cases = {
      {"first run: every positive id is new", 0, R"({"enabled":true,"items":)" + items_json({1, 2}) + "}", {},
       {{"T1", "B1"}, {"T2", "B2"}}, 2, "2"},
      {"disabled feed keeps the cursor", 3, R"({"enabled":false,"items":)" + items_json({4, 5}) + "}", {}, {}, 3,
       std::nullopt},
      {"no items member", 3, R"({"enabled":true})", {}, {}, 3, std::nullopt},
      {"null items", 3, R"({"enabled":true,"items":null,"cursor":9})", {}, {}, 3, std::nullopt},
      {"five items, five notifications", 0, R"({"enabled":true,"items":)" + items_json({1, 2, 3, 4, 5}) + "}", {},
       {{"T1", "B1"}, {"T2", "B2"}, {"T3", "B3"}, {"T4", "B4"}, {"T5", "B5"}}, 5, "5"},
      {"six items, one summary", 0, R"({"enabled":true,"items":)" + items_json({1, 2, 3, 4, 5, 6}) + "}", {},
       {{"OmbrixPA", "Bạn có 6 thông báo mới."}}, 6, "6"},
      {"at or below the cursor never again, reply order kept", 10,
       R"({"enabled":true,"items":)" + items_json({12, 10, 3, 11, 9}) + "}", {}, {{"T12", "B12"}, {"T11", "B11"}}, 12,
       "12"},
      {"old items only", 10, R"({"enabled":true,"items":)" + items_json({10, 4}) + "}", {}, {}, 10, std::nullopt},
      {"one failed notification keeps the cursor, all attempted", 0,
       R"({"enabled":true,"items":)" + items_json({1, 2, 3}) + "}", {"T2"}, {{"T1", "B1"}, {"T2", "B2"}, {"T3", "B3"}},
       0, std::nullopt},
      {"a failed summary keeps the cursor", 0, R"({"enabled":true,"items":)" + items_json({1, 2, 3, 4, 5, 6}) + "}",
       {"OmbrixPA"}, {{"OmbrixPA", "Bạn có 6 thông báo mới."}}, 0, std::nullopt},
      {"absent texts are empty", 0, R"({"enabled":true,"items":[{"id":4,"url":"/x","tag":"t","extra":1}]})", {},
       {{"", ""}}, 4, "4"},
      {"missing enabled does not decode", 0, R"({"items":)" + items_json({1}) + "}", {}, {}, 0, std::nullopt},
      {"item without id does not decode", 0, R"({"enabled":true,"items":[{"title":"x"}]})", {}, {}, 0, std::nullopt},
      {"fractional id does not decode", 0, R"({"enabled":true,"items":[{"id":1.5}]})", {}, {}, 0, std::nullopt},
      {"service error", 0, "{}", {}, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain = std::make_shared<platform::MemoryKeychain>();
    platform::set_keychain(chain);
    set_memory_cursor(c.cursor);
    app->reset_notifications(c.failing);
    endpoints.feed({std::string(c.name) == "service error" ? Reply::json("{}", 500) : Reply::json(c.reply)});

    const auto mark = err_mark();
    cycle();
    std::string err = err_since(mark);
    EXPECT_EQ(app->attempts(), c.shown);
    EXPECT_EQ(memory_cursor(), c.cursor_after);
    EXPECT_EQ(keyring_get("cursor"), c.stored_after);
    if (!c.failing.empty()) {
      EXPECT_THAT(err, HasSubstr("pushclient: show notification failed: "));
    }
    for (const auto& secret : endpoints.secrets()) {
      EXPECT_THAT(err, ::testing::Not(HasSubstr(secret)));
    }
  }
}

TEST_F(Poll, TheRequestCarriesTheCursorDeviceAndWatchStateEncoded) {
  keyring_set("device_id", "id with&odd=chars");
  set_memory_cursor(-5);
  endpoints.feed({Reply::json(R"({"enabled":true})")});
  cycle();
  set_watch_state_reporter([] { return std::optional<std::string>("running&x=1"); });
  cycle();

  auto polls = service.requests("GET", "/api/v1/me/desktop/notifications");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/api/v1/me/desktop/notifications?since=-5&device_id=id%20with%26odd%3Dchars");
  EXPECT_FALSE(polls[0].has_param("zalo"));
  EXPECT_EQ(polls[1].param("zalo"), "running&x=1");
  EXPECT_EQ(polls[1].param("device_id"), "id with&odd=chars");
  EXPECT_THAT(polls[1].target, ::testing::EndsWith("&zalo=running%26x%3D1"));
  EXPECT_EQ(endpoints.refreshes(), 2u) << "one refresh per cycle";
}

TEST_F(Poll, NoTokenNoPoll) {
  app->set_cookies({});
  cycle();
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST(PollCursor, StoredCursorIsReadStrictly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cursor(c.text), c.value) << '"' << c.text << '"';

  auto chain = std::make_shared<platform::MemoryKeychain>();
  platform::set_keychain(chain);
  EXPECT_EQ(load_persisted_cursor(), std::nullopt);
  keyring_set("cursor", "+17");
  EXPECT_EQ(load_persisted_cursor(), 17);
  keyring_set("cursor", " 17");
  EXPECT_EQ(load_persisted_cursor(), std::nullopt);
}

}  // namespace
}  // namespace ombrix::pushclient
