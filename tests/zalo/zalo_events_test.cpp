// What each bridge event does: the login-phase states, the stored session, connection reports
// and the capture of messages into the outbox with its skip rule, cursor and resume points.

#include "outbox_probe.hpp"
#include "zalo_fixture.hpp"

namespace ombrix::test {
namespace {

using nlohmann::json;

class EventsTest : public ZaloTest {
 protected:
  void SetUp() override {
    ZaloTest::SetUp();
    rz::unload_resume_for_tests();
    rz::LAST_SEEN_TS = 0;
    rz::CATCHUP_BASELINE = 0;
    rz::RESUME_BLOCKED_DM = false;
    rz::RESUME_BLOCKED_GROUP = false;
  }
  void handle(const json& ev) { rz::handle_event(app, ev); }
  static json message(std::string id, json ts, std::string kind = "user", bool old = false, bool self = false) {
    return {{"event", old ? "old_message" : "message"},
            {"msgId", id},
            {"kind", kind},
            {"threadId", "t"},
            {"senderId", "s"},
            {"senderName", "Lan"},
            {"ts", ts},
            {"preview", "p"},
            {"content", "Xin chào"},
            {"threadName", "Lan"},
            {"msgType", "webchat"},
            {"isSelf", self}};
  }
};

TEST_F(EventsTest, LoginPhaseEventsMoveTheStateAndTellThePages) {
  handle({{"event", "qr"}, {"image", "data:image/png;base64,AAAA"}});
  EXPECT_EQ(rz::watch_state(), "qr");
  EXPECT_EQ(rz::current_qr(), "data:image/png;base64,AAAA");
  handle({{"event", "qr"}});  // no image: the held one goes, the state and the event stay
  EXPECT_EQ(rz::watch_state(), "qr");
  EXPECT_FALSE(rz::current_qr());
  handle({{"event", "qr"}, {"image", "x"}});
  handle({{"event", "qr_scanned"}, {"displayName", "Lan"}});
  EXPECT_EQ(rz::watch_state(), "scanned");
  EXPECT_FALSE(rz::current_qr());
  handle({{"event", "qr_scanned"}});
  handle({{"event", "qr_expired"}});
  EXPECT_EQ(rz::watch_state(), "qr_expired");
  handle({{"event", "listener_closed"}, {"code", 1006}, {"description", "mất mạng"}});
  EXPECT_EQ(rz::watch_state(), "disconnected");
  EXPECT_EQ(rz::watch_detail(), "mất mạng");
  handle({{"event", "listener_connected"}});
  EXPECT_EQ(rz::watch_state(), "watching");
  EXPECT_EQ(rz::watch_detail(), "");
  EXPECT_NE(rz::CONNECTED_AT_MS.load(), 0u);
  handle({{"event", 5}});
  handle({{"event", "something_else"}});
  handle(json::array());
  EXPECT_EQ(rz::watch_state(), "watching");

  std::vector<json> expected = {{{"state", "scanned"}, {"displayName", "Lan"}},
                                {{"state", "scanned"}, {"displayName", nullptr}},
                                {{"state", "qr_expired"}},
                                {{"state", "disconnected"}, {"detail", "mất mạng"}},
                                {{"state", "watching"}}};
  EXPECT_EQ(statuses(), expected);
  int qr_events = 0;
  for (auto& [event, payload] : app->emitted())
    if (event == "zalo:qr") ++qr_events;
  EXPECT_EQ(qr_events, 3);
}

TEST_F(EventsTest, LoginInfoIsStoredAndABadOneNeverReachesTheLog) {
  ::testing::internal::CaptureStderr();
  handle({{"event", "login_info"}, {"imei", "SECRET-IMEI"}, {"cookie", {{"k", "SECRET-COOKIE"}}}, {"userAgent", 7}});
  EXPECT_FALSE(item(rz::kItemSession));
  EXPECT_TRUE(statuses().empty());
  handle({{"event", "login_info"}, {"imei", "i"}, {"cookie", {{"k", "SECRET-COOKIE"}}}, {"userAgent", "u"}, {"language", "vi"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("relay_zalo: bad login_info: field `userAgent` is not a string"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  auto stored = rz::load_creds();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->imei, "i");
  auto st = statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], json({{"state", "session_saved"}}));
}

TEST_F(EventsTest, SkipRuleAgainstTheCursorAndTheBaseline) {
  struct Case {
    json ev;
    std::uint64_t cursor, baseline;
    bool stored;
  };
  const Case cases[] = {
      {message("a", "1000"), 6000, 0, true},
      {message("b", "1000"), 6001, 0, false},
      {message("c", "1000", "user", true), 0, 6001, false},         // old, measured on the baseline
      {message("d", "1000", "user", true, true), 0, 6001, true},    // the owner's own old message
      {message("e", "1000", "user", false, true), 6001, 0, false},  // own new message is skipped
      {message("f", 1000), 999999, 0, true},                        // a number is time 0: never skipped
      {message("g", ""), 999999, 0, true},
      {message("   ", "1000"), 0, 0, true},  // spaces are a usable id
  };
  for (const Case& c : cases) {
    rz::LAST_SEEN_TS = c.cursor;
    rz::CATCHUP_BASELINE = c.baseline;
    auto before = outbox_probe::records().size();
    auto skipped = rz::MESSAGES_SKIPPED.load();
    handle(c.ev);
    EXPECT_EQ(outbox_probe::records().size(), before + (c.stored ? 1 : 0)) << c.ev["msgId"];
    EXPECT_EQ(rz::MESSAGES_SKIPPED.load(), skipped + (c.stored ? 0 : 1)) << c.ev["msgId"];
  }
  EXPECT_EQ(rz::MESSAGES_SEEN.load(), std::size(cases));
}

TEST_F(EventsTest, CapturedMessagesBecomeOutboxRecordsAndMoveTheCursor) {
  auto ev = message("m1", "5000", "group");
  ev["extra"] = 1;
  ev.erase("threadName");
  handle(ev);
  auto recs = outbox_probe::records();
  ASSERT_EQ(recs.size(), 1u);
  msg_outbox::OutboxMessage want{"zalo", "group", "t", "s", "Lan", "m1", "5000", "p", "Xin chào", "", "webchat", false};
  EXPECT_EQ(recs[0], want);
  EXPECT_EQ(rz::LAST_SEEN_TS.load(), 5000u);
  handle(message("m0", "4000"));
  EXPECT_EQ(rz::LAST_SEEN_TS.load(), 5000u) << "the cursor only grows";
  handle(message("m9", "99999999999999"));  // far in the future: stored, cursor stays
  EXPECT_EQ(outbox_probe::records().size(), 3u);
  EXPECT_EQ(rz::LAST_SEEN_TS.load(), 5000u);

  handle({{"event", "message"}, {"msgId", ""}});
  handle({{"event", "message"}, {"msgId", 5}});
  EXPECT_EQ(rz::MESSAGES_MALFORMED.load(), 2u);
  EXPECT_EQ(outbox_probe::records().size(), 3u);
}

TEST_F(EventsTest, OldMessagesMoveTheirResumePointAndAFailedAppendBlocksOnlyItsKind) {
  handle(message("g1", "100", "group", true));
  handle(message("g1b", "100", "group", true));  // same time: the point moves once
  handle(message("d1", "200", "user", true));
  EXPECT_EQ(rz::resume_points(), (rz::ResumePoints{{"d1", 200}, {"g1", 100}}));

  outbox_probe::fail_appends(true);
  ::testing::internal::CaptureStderr();
  handle(message("g2", "300", "group", true));
  std::string err = ::testing::internal::GetCapturedStderr();
  outbox_probe::fail_appends(false);
  EXPECT_TRUE(rz::RESUME_BLOCKED_GROUP.load());
  EXPECT_NE(err.find("relay_zalo: message capture failed: không lưu được tin nhắn vào hàng đợi trên máy — hãy kiểm tra dung lượng đĩa"),
            std::string::npos);
  handle(message("g3", "400", "group", true));
  handle(message("d2", "500", "user", true));
  EXPECT_EQ(rz::resume_points(), (rz::ResumePoints{{"d2", 500}, {"g1", 100}}));
  EXPECT_EQ(rz::watch_stats().last_error, "không lưu được tin nhắn vào hàng đợi trên máy — hãy kiểm tra dung lượng đĩa");
  // A new connection lifts the block.
  handle({{"event", "listener_connected"}});
  handle(message("g4", "600", "group", true));
  EXPECT_EQ(rz::resume_points().group.id, "g4");
}

TEST_F(EventsTest, WalkSummaries) {
  rz::advance_resume(false, "d1", 10);
  ::testing::internal::CaptureStderr();
  handle({{"event", "old_messages"}, {"count", 3}, {"emitted", 3}, {"pages", 1}, {"kind", "user"}, {"resumed", true}});
  EXPECT_EQ(rz::watch_detail(), "") << "a complete walk leaves any other detail";
  rz::set_detail("đang lấy lại toàn bộ tin nhắn cũ…");
  EXPECT_TRUE(rz::last_detail_is_resync_progress());
  handle({{"event", "old_messages"}, {"count", 3}, {"emitted", 4}, {"kind", "group"}, {"oldest_at", " 2024-01-01 "}});
  EXPECT_EQ(rz::watch_detail(), "đã lấy lịch sử group từ 2024-01-01 — Zalo không cung cấp phần cũ hơn");
  handle({{"event", "old_messages"}, {"count", 9}, {"emitted", 2}, {"pages", 4}, {"kind", "user"}, {"stop", "limit"}});
  EXPECT_EQ(rz::watch_detail(),
            "lịch sử user dài hơn mức lấy được trong một lượt — 9 tin đã lấy, phần gần đây nhất có thể còn thiếu");
  handle({{"event", "old_messages"}, {"complete", true}, {"count", 9}, {"retried_from_start", true}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rz::resume_points().dm, rz::ResumePoint{}) << "\"?\" clears the one-to-one point";
  EXPECT_NE(err.find("relay_zalo: catch-up (user, resumed) complete: 3 messages over 1 page(s)"), std::string::npos) << err;
  EXPECT_NE(err.find("relay_zalo: catch-up (group, start unknown) complete: 3 messages over 0 page(s)"), std::string::npos);
  EXPECT_NE(err.find("relay_zalo: catch-up (user) INCOMPLETE after 4 page(s), 9 messages: limit"), std::string::npos);
  EXPECT_NE(err.find("relay_zalo: catch-up (?): Zalo did not recognise the resume point"), std::string::npos);
}

TEST_F(EventsTest, ResyncWithoutAWatchChangesNothing) {
  rz::LAST_SEEN_TS = 77;
  EXPECT_FALSE(rz::resync_history());
  EXPECT_EQ(rz::LAST_SEEN_TS.load(), 77u);
  EXPECT_EQ(rz::watch_detail(), "");
}

TEST_F(EventsTest, CatchUpAsksForBothHistoriesFromTheResumePoints) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  rz::advance_resume(false, "d7", 70);
  rz::LAST_SEEN_TS = 1234;
  auto catchup = std::async(std::launch::async, [&] { return rz::request_catchup(*session, false); });
  auto lines = control.wait_stdin(0, 1);
  control.write_line(0, {{"id", "1"}, {"result", {{"alreadyRunning", false}}}});
  lines = control.wait_stdin(0, 2);
  control.write_line(0, {{"id", "2"}, {"result", {{"alreadyRunning", true}}}});
  EXPECT_TRUE(catchup.get()) << "one walk accepted is enough outside a resync";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":"1","method":"request_old","params":{"sinceMsgId":"d7","threadType":"user"}})");
  EXPECT_EQ(lines[1], R"({"id":"2","method":"request_old","params":{"sinceMsgId":"","threadType":"group"}})");
  EXPECT_EQ(rz::CATCHUP_BASELINE.load(), 1234u);

  // From the start, a declined walk makes the whole request fail.
  auto full = std::async(std::launch::async, [&] { return rz::request_catchup(*session, true); });
  lines = control.wait_stdin(0, 3);
  control.write_line(0, {{"id", "3"}, {"result", {{"alreadyRunning", false}}}});
  lines = control.wait_stdin(0, 4);
  control.write_line(0, {{"id", "4"}, {"result", {{"alreadyRunning", true}}}});
  EXPECT_FALSE(full.get());
  EXPECT_EQ(lines[2], R"({"id":"3","method":"request_old","params":{"sinceMsgId":"","threadType":"user"}})");
}

}  // namespace
}  // namespace ombrix::test
