#include "session/session_fixture.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "pushclient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace ombrix::pushclient {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DeviceSession : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    app->set_cookies({{"other", "x", "127.0.0.1", "/"}, {"ombrix_rt", "session-cookie-secret", "127.0.0.1", "/api/v1/auth"}});
  }
  void TearDown() override {
    set_random_source_for_tests(nullptr);
    SessionTest::TearDown();
  }
  std::optional<std::string> stored(const char* account) { return keyring_get(account); }
  void store(const char* account, const std::string& value) { keyring_set(account, value); }

  std::optional<Enrolment> enrol() {
    return off_main(*app, [&] { return ensure_enrolled(*app); });
  }
  std::optional<Access> access() {
    return off_main(*app, [&] { return access_and_device(*app); });
  }
};

TEST_F(DeviceSession, StoredTokenAndIdNeedNoNetworkAndNoWindow) {
  store("device_refresh_token", "stored-token");
  store("device_id", "stored-id");
  app->user_close("main");
  auto got = enrol();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->refresh_token, "stored-token");
  EXPECT_EQ(got->device_id, "stored-id");
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(DeviceSession, AMissingPieceEnrolsFromTheSessionCookieKeepingTheLocalId) {
  struct Case {
    std::optional<std::string> token, id;
  };
  for (const Case& c : {Case{"old-token", std::nullopt}, Case{std::nullopt, "kept-id"}, Case{}}) {
    SCOPED_TRACE(c.token.value_or("-") + "/" + c.id.value_or("-"));
    chain = std::make_shared<platform::MemoryKeychain>();
    platform::set_keychain(chain);
    if (c.token) store("device_refresh_token", *c.token);
    if (c.id) store("device_id", *c.id);
    service.clear_requests();

    auto got = enrol();
    ASSERT_TRUE(got);
    auto sent = service.requests("POST", "/api/v1/auth/desktop/enroll");
    ASSERT_EQ(sent.size(), 1u);
    auto body = nlohmann::json::parse(sent[0].body);
    const std::string id = body["device_id"];
    if (c.id) {
      EXPECT_EQ(id, *c.id);
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    }
    // Keys go out in byte order; the service's own device id is never used.
    EXPECT_EQ(sent[0].body, nlohmann::json({{"device_id", id},
                                            {"device_name", device_name()},
                                            {"platform", "macos"},
                                            {"refresh_token", "session-cookie-secret"}})
                                .dump());
    EXPECT_EQ(sent[0].header("Authorization"), "");
    EXPECT_EQ(got->device_id, id);
    EXPECT_EQ(got->refresh_token, endpoints.current_refresh_token());
    EXPECT_EQ(stored("device_id"), id);
    EXPECT_EQ(stored("device_refresh_token"), endpoints.current_refresh_token());
  }
}

TEST_F(DeviceSession, OnlyTheExactCookieNameCountsAndItsValueGoesUnchanged) {
  std::vector<platform::Cookie> near_misses = {{"OMBRIX_RT", "session-cookie-secret", "", ""},
                                               {"ombrix_rt2", "session-cookie-secret", "", ""},
                                               {" ombrix_rt", "session-cookie-secret", "", ""},
                                               {"ombrix", "session-cookie-secret", "", ""}};
  app->set_cookies(near_misses);
  EXPECT_FALSE(enrol());
  EXPECT_THAT(service.requests(), IsEmpty());

  endpoints.accept_session_cookie("");
  near_misses.push_back({"ombrix_rt", "", "", ""});
  near_misses.push_back({"ombrix_rt", "session-cookie-secret", "", ""});  // only the first counts
  app->set_cookies(near_misses);
  ASSERT_TRUE(enrol());
  auto body = nlohmann::json::parse(service.requests("POST", "/api/v1/auth/desktop/enroll").at(0).body);
  EXPECT_EQ(body["refresh_token"], "");
}

TEST_F(DeviceSession, NoWindowNoCookieOrAFailedEnrolmentStoreNothing) {
  const auto mark = err_mark();
  app->fail_cookies("web process gone");
  EXPECT_FALSE(enrol());
  app->fail_cookies("");
  app->set_cookies({{"ombrix_rt", "signed-out-cookie", "", ""}});  // the service refuses it
  EXPECT_FALSE(enrol());
  app->user_close("main");
  EXPECT_FALSE(enrol());
  EXPECT_THAT(chain->items(), IsEmpty()) << "nothing stored, not even the new id";
  EXPECT_EQ(service.count("POST", "/api/v1/auth/desktop/enroll"), 1u);

  EXPECT_EQ(err_since(mark), "pushclient: read cookies failed: web process gone\npushclient: POST " +
                                 service.url("/api/v1/auth/desktop/enroll") + " status 401 Unauthorized\n");
}

TEST_F(DeviceSession, WithoutRandomnessTheIdIsDevAndTheProcessIdAndIsStored) {
  set_random_source_for_tests([](unsigned char*, std::size_t) { return false; });
  auto got = enrol();
  ASSERT_TRUE(got);
  const std::string expected = "dev-" + std::to_string(::getpid());
  EXPECT_EQ(got->device_id, expected);
  EXPECT_EQ(stored("device_id"), expected);
}

TEST_F(DeviceSession, EveryCallRefreshesOnceAndA401SendsTheNextCallBackToEnrolment) {
  auto first = access();
  ASSERT_TRUE(first);
  EXPECT_EQ(endpoints.enrolments(), 1u);
  EXPECT_EQ(endpoints.refreshes(), 1u);
  EXPECT_EQ(stored("device_refresh_token"), endpoints.current_refresh_token()) << "the rotated token is stored";
  const std::string id = first->device_id;

  auto second = access();
  ASSERT_TRUE(second);
  EXPECT_NE(second->access_token, first->access_token);
  EXPECT_EQ(second->device_id, id);
  EXPECT_EQ(endpoints.enrolments(), 1u);
  EXPECT_EQ(endpoints.refreshes(), 2u);

  endpoints.revoke_all();
  EXPECT_FALSE(access());
  EXPECT_EQ(stored("device_refresh_token"), std::nullopt) << "a 401 deletes the token";
  EXPECT_EQ(stored("device_id"), id) << "the device id stays";

  auto again = access();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, id);
  EXPECT_EQ(endpoints.enrolments(), 2u);
  auto enrols = service.requests("POST", "/api/v1/auth/desktop/enroll");
  EXPECT_EQ(nlohmann::json::parse(enrols.back().body)["device_id"], id) << "re-enrols with the same id";

  // Signed out of the dashboard: after a revocation every call yields nothing.
  endpoints.revoke_all();
  app->set_cookies({});
  EXPECT_FALSE(access());
  EXPECT_FALSE(access());
  EXPECT_EQ(endpoints.enrolments(), 2u);
}

TEST_F(DeviceSession, ARotatedTokenWhoseReplyIsLostEndsInAFreshEnrolment) {
  ASSERT_TRUE(access());
  endpoints.drop_next_refresh_reply();
  EXPECT_FALSE(access()) << "reply lost: the call fails";
  EXPECT_EQ(endpoints.refreshes(), 2u) << "the service rotated the token";
  // The stored token was rotated away on the service: the next refresh is refused and deleted...
  EXPECT_FALSE(access());
  EXPECT_EQ(stored("device_refresh_token"), std::nullopt);
  // ...and the one after enrols afresh instead of staying stuck.
  auto recovered = access();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(endpoints.enrolments(), 2u);
  EXPECT_TRUE(access());
}

TEST_F(DeviceSession, A401ForATokenAlreadyRotatedKeepsTheLiveOne) {
  auto enrolment = enrol();
  ASSERT_TRUE(enrolment);
  ASSERT_TRUE(access());  // rotates the token another caller may still hold
  const auto live = stored("device_refresh_token");
  ASSERT_NE(live, enrolment->refresh_token);

  const auto stale = off_main(*app, [&] { return mint_access(enrolment->refresh_token); });
  EXPECT_FALSE(stale);
  EXPECT_EQ(endpoints.refresh_401s(), 1u);
  EXPECT_EQ(stored("device_refresh_token"), live) << "the live token is not the one refused";
  EXPECT_TRUE(access());
  EXPECT_EQ(endpoints.enrolments(), 1u);
}

TEST_F(DeviceSession, AKeychainThatCannotBeReadFailsTheCallAndEnrolsNothing) {
  chain->fail_reads(true);
  const auto mark = err_mark();
  EXPECT_FALSE(access());
  EXPECT_FALSE(access());
  EXPECT_EQ(endpoints.enrolments(), 0u);
  EXPECT_EQ(endpoints.refreshes(), 0u);
  EXPECT_THAT(err_since(mark), HasSubstr("pushclient: keyring get device_refresh_token: "));

  chain->fail_reads(false);
  EXPECT_TRUE(access());
  EXPECT_EQ(endpoints.enrolments(), 1u);
}

TEST_F(DeviceSession, TokensTheKeychainWillNotStoreAreKeptForTheRunAndItsOneDevice) {
  chain->fail_writes(true);
  const auto mark = err_mark();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto got = access();
    ASSERT_TRUE(got) << "call " << i;
    ids.push_back(got->device_id);
  }
  EXPECT_EQ(endpoints.enrolments(), 1u) << "one device, not one per call";
  EXPECT_EQ(endpoints.refreshes(), 3u);
  EXPECT_EQ(endpoints.refresh_401s(), 0u) << "each refresh used the token kept from the last one";
  EXPECT_EQ(ids, std::vector<std::string>(3, ids[0]));
  const std::string err = err_since(mark);
  for (const char* account : {"device_refresh_token", "device_id"}) {
    const std::string line = std::string("pushclient: keyring set ") + account + ": ";
    size_t count = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << account << " failure logged once:\n" << err;
  }

  // Once the keychain works again the newest token lands there and the device is the same.
  chain->fail_writes(false);
  auto after = access();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->device_id, ids[0]);
  EXPECT_EQ(stored("device_refresh_token"), endpoints.current_refresh_token());
  EXPECT_EQ(stored("device_id"), ids[0]);
  EXPECT_EQ(endpoints.enrolments(), 1u);
}

TEST_F(DeviceSession, ThreeThreadsNeverReuseASingleUseToken) {
  ASSERT_TRUE(access());
  constexpr int kThreads = 3, kCalls = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (!access_and_device(*app)) ++failures;
    });
  }
  // A refused token would send a thread to enrolment, which needs the main thread: keep pumping.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    for (auto& t : threads) t.join();
    joined = true;
  });
  app->pump_until([&] { return joined.load(); }, std::chrono::seconds(60));
  joiner.join();
  EXPECT_EQ(endpoints.refresh_401s(), 0u);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(endpoints.enrolments(), 1u);
  EXPECT_EQ(endpoints.refreshes(), 1u + kThreads * kCalls);
  EXPECT_EQ(stored("device_refresh_token"), endpoints.current_refresh_token());
}

TEST(DeviceName, FallsBackTrimsAndCuts) {
  const std::string long_name(100, 'x');
  std::string mixed;
  for (int i = 0; i < 70; ++i) mixed += "é";
  struct Case {
    std::optional<std::string> device, host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Phòng họp 2", "host-a", "Phòng họp 2"},
      {std::nullopt, "  host-a\t", "host-a"},
      {std::string("bad\xff"), "host-a", "host-a"},
      {std::nullopt, std::nullopt, "LocalHost"},
      {std::nullopt, "   ", "macos"},
      {long_name, std::nullopt, std::string(64, 'x')},
      {mixed, std::nullopt, mixed.substr(0, 128)},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from(c.device, c.host), c.expected);
  std::string real = device_name();
  EXPECT_FALSE(real.empty());
}

}  // namespace
}  // namespace ombrix::pushclient
