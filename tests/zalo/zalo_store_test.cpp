// What the watch keeps in the keychain: credentials, the cursor, the resume points, the account
// and the capture scope.

#include "zalo_fixture.hpp"

namespace ombrix::test {
namespace {

using nlohmann::json;

class StoreTest : public ZaloTest {
 protected:
  void SetUp() override {
    ZaloTest::SetUp();
    rz::unload_resume_for_tests();
    rz::LAST_SEEN_TS = 0;
    rz::CURSOR_FLUSHED = 0;
  }
};

TEST_F(StoreTest, CredentialsReadStrictlyAndWriteInDeclaredOrder) {
  auto c = rz::ZaloCreds::parse(R"(  {"userAgent":"UA","cookie":{"z":1,"a":[1,2]},"imei":"i-1","language":null,"x":5}  )");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->language);
  // Declared order; the cookie exactly as received; no "language" key when there is none.
  EXPECT_EQ(c->to_text(), R"({"imei":"i-1","cookie":{"z":1,"a":[1,2]},"userAgent":"UA"})");
  c->language = "vi";
  EXPECT_EQ(c->to_text(), R"({"imei":"i-1","cookie":{"z":1,"a":[1,2]},"userAgent":"UA","language":"vi"})");

  const char* bad[] = {
      R"({"cookie":1,"userAgent":"UA"})",                         // no imei
      R"({"imei":5,"cookie":1,"userAgent":"UA"})",                // wrong type
      R"({"imei":"i","userAgent":"UA"})",                         // no cookie
      R"({"imei":"i","cookie":1,"userAgent":"UA","language":3})",  // language not text
      R"({"imei":"i","imei":"j","cookie":1,"userAgent":"UA"})",    // a key twice
      R"(["imei"])",
      R"({"imei":"SECRET-IN-TEXT)",
  };
  for (const char* text : bad) {
    auto r = rz::ZaloCreds::parse(text);
    ASSERT_FALSE(r) << text;
    // The reader's errors never carry the text they read.
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("\"i\""), std::string::npos) << r.error();
  }
}

TEST_F(StoreTest, StoredCredentialsRoundTripAndACorruptItemIsNeverLogged) {
  auto c = rz::ZaloCreds::parse(R"({"imei":"i","cookie":"c","userAgent":"u"})");
  ASSERT_TRUE(c);
  rz::save_creds(*c);
  EXPECT_EQ(item(rz::kItemSession), R"({"imei":"i","cookie":"c","userAgent":"u"})");
  auto loaded = rz::load_creds();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_text(), c->to_text());

  put(rz::kItemSession, R"({"imei":"i","cookie":"MARKER-COOKIE-123","userAgent":u})");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rz::load_creds());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("relay_zalo: parse stored creds: invalid JSON at byte"), std::string::npos) << err;
  EXPECT_EQ(err.find("MARKER"), std::string::npos) << err;

  keychain->fail_reads(true);
  EXPECT_FALSE(rz::load_creds());
  keychain->fail_reads(false);
  ASSERT_TRUE(keychain->remove(build::keychain_service, rz::kItemSession));
  EXPECT_FALSE(rz::load_creds());
}

TEST_F(StoreTest, ResumePointsReadForms) {
  struct Case {
    std::string text;
    bool ok;
    rz::ResumePoints expect;
  };
  const Case cases[] = {
      {R"({"dm":{"id":"a","ts":5}})", true, {{"a", 5}, {}}},
      {R"({"group":{"id":"g","ts":9,"x":1},"other":2})", true, {{}, {"g", 9}}},
      {R"({"dm":{"id":"a"}})", false, {}},
      {R"({"dm":{"id":"a","ts":-1}})", false, {}},
      {R"({"dm":5})", false, {}},
      {R"(nope)", false, {}},
  };
  for (const Case& c : cases) {
    auto r = rz::ResumePoints::parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.expect) << c.text;
    }
  }
  rz::ResumePoints p{{"a", 5}, {"", 0}};
  EXPECT_EQ(p.to_text(), R"({"dm":{"id":"a","ts":5},"group":{"id":"","ts":0}})");
}

TEST_F(StoreTest, UnreadableStoredPointsLoadEmptyAndAreReplacedAtTheNextWrite) {
  put(rz::kItemResume, R"({"dm":{"id":"a"}})");
  EXPECT_EQ(rz::resume_points(), rz::ResumePoints{});
  rz::advance_resume(false, "m1", 10);
  rz::flush_resume();
  EXPECT_EQ(item(rz::kItemResume), R"({"dm":{"id":"m1","ts":10},"group":{"id":"","ts":0}})");
}

TEST_F(StoreTest, PointsThatCouldNotBeReadAreNeverWrittenBackUntilAReset) {
  put(rz::kItemResume, R"({"dm":{"id":"keep","ts":7}})");
  keychain->fail_reads(true);
  EXPECT_EQ(rz::resume_points(), rz::ResumePoints{});
  keychain->fail_reads(false);
  rz::advance_resume(false, "m1", 10);
  rz::flush_resume();
  EXPECT_EQ(item(rz::kItemResume), R"({"dm":{"id":"keep","ts":7}})");
  rz::reset_cursor();
  EXPECT_FALSE(item(rz::kItemResume));
  rz::advance_resume(false, "m2", 11);
  rz::flush_resume();
  EXPECT_EQ(item(rz::kItemResume), R"({"dm":{"id":"m2","ts":11},"group":{"id":"","ts":0}})");
}

TEST_F(StoreTest, ForgettingAPointAndAdvancingIt) {
  rz::advance_resume(true, "g1", 20);
  rz::advance_resume(true, "g0", 20);  // the same time moves nothing
  rz::advance_resume(false, "d1", 30);
  EXPECT_EQ(rz::resume_points(), (rz::ResumePoints{{"d1", 30}, {"g1", 20}}));
  rz::forget_resume("?");  // any kind but "group" is the one-to-one point
  EXPECT_EQ(rz::resume_points(), (rz::ResumePoints{{}, {"g1", 20}}));
  EXPECT_EQ(item(rz::kItemResume), R"({"dm":{"id":"","ts":0},"group":{"id":"g1","ts":20}})");
  rz::RESUME_BLOCKED_GROUP = true;
  rz::advance_resume(true, "g2", 40);
  EXPECT_EQ(rz::resume_points().group.id, "g1");
}

TEST_F(StoreTest, CursorFlushWritesOnlyAChangedNonZeroValue) {
  rz::flush_cursor();
  EXPECT_FALSE(item(rz::kItemLastSeen));
  rz::LAST_SEEN_TS = 1234;
  rz::flush_cursor();
  EXPECT_EQ(item(rz::kItemLastSeen), "1234");
  EXPECT_EQ(rz::CURSOR_FLUSHED.load(), 1234u);
  keychain->fail_writes(true);
  rz::LAST_SEEN_TS = 1300;
  rz::flush_cursor();
  EXPECT_EQ(rz::CURSOR_FLUSHED.load(), 1234u);  // tried again next time
  keychain->fail_writes(false);
  rz::reset_cursor();
  EXPECT_FALSE(item(rz::kItemLastSeen));
  rz::flush_cursor();
  EXPECT_FALSE(item(rz::kItemLastSeen)) << "a reset cursor stays deleted";
}

// A flush and a reset racing: after both, a reset that came last leaves no stale value behind.
TEST_F(StoreTest, CursorFlushAndResetNeverLeaveAStaleCursor) {
  for (int round = 0; round < 200; ++round) {
    rz::LAST_SEEN_TS = 1000 + static_cast<std::uint64_t>(round);
    std::thread flusher([] { rz::flush_cursor(); });
    rz::reset_cursor();
    flusher.join();
    // Either the flush ran first (then the reset deleted it) or the reset did (then the cursor
    // was 0 and nothing was written).
    ASSERT_FALSE(item(rz::kItemLastSeen)) << round;
    ASSERT_EQ(rz::LAST_SEEN_TS.load(), 0u);
  }
}

TEST_F(StoreTest, StartingCursorFromTheStoredText) {
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t expect;
    bool kept;
  };
  const Case cases[] = {
      {std::nullopt, 0, false},
      {" +42 ", 42, true},
      {"42a", 0, true},
      {"-42", 0, true},
      {"+", 0, true},
      {"", 0, true},
      {"99999999999999999999", 0, true},
      {"0", 0, true},
      {std::to_string(now + 3 * 86400000ull), 0, false},  // implausible: deleted
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(keychain->remove(build::keychain_service, rz::kItemLastSeen));
    if (c.stored) put(rz::kItemLastSeen, *c.stored);
    EXPECT_EQ(rz::load_start_cursor(), c.expect) << c.stored.value_or("<none>");
    EXPECT_EQ(item(rz::kItemLastSeen).has_value(), c.kept) << c.stored.value_or("<none>");
  }
  // A value within a day of the clock stays (the clock has moved on a little since `now`).
  put(rz::kItemLastSeen, std::to_string(now + 86400000ull));
  EXPECT_EQ(rz::load_start_cursor(), now + 86400000ull);
}

TEST_F(StoreTest, NotingTheAccount) {
  rz::LAST_SEEN_TS = 50;
  rz::flush_cursor();
  EXPECT_FALSE(rz::note_account(""));
  EXPECT_FALSE(rz::note_account("a1"));  // the first account on this computer
  EXPECT_EQ(item(rz::kItemAccount), "a1");
  EXPECT_EQ(item(rz::kItemLastSeen), "50");
  EXPECT_FALSE(rz::note_account("a1"));
  keychain->fail_writes(true);
  EXPECT_FALSE(rz::note_account("a2"));  // cannot store the new id: nothing is cleared
  EXPECT_EQ(item(rz::kItemLastSeen), "50");
  keychain->fail_writes(false);
  EXPECT_TRUE(rz::note_account("a2"));
  EXPECT_EQ(item(rz::kItemAccount), "a2");
  EXPECT_FALSE(item(rz::kItemLastSeen));
  EXPECT_EQ(rz::LAST_SEEN_TS.load(), 0u);
}

TEST_F(StoreTest, ParsingUnsignedNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expect;
  };
  const Case cases[] = {{"0", 0},       {"+7", 7},          {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", {}}, {"", {}}, {"+", {}}, {"1 ", {}}, {"-1", {}}, {"0x1", {}}};
  for (const Case& c : cases) EXPECT_EQ(rz::parse_u64(c.text), c.expect) << c.text;
}

}  // namespace
}  // namespace ombrix::test
