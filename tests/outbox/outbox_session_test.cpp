// The drain with the device's real session: it enrols through the dashboard cookie, refreshes
// once per pass and uploads with a live access token, and no secret reaches the log.
#include "keychain.hpp"
#include "outbox/outbox_fixture.hpp"
#include "session/session_app.hpp"
#include "support/session_service.hpp"
#include "support/test_service.hpp"

#include <gmock/gmock.h>

#include <map>
#include <set>

namespace ombrix::msg_outbox {
namespace {

// A device that enrols through the dashboard cookie, and its outbox file in a fresh folder.
class OutboxSession : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    root = make_root();
    ASSERT_FALSE(root.empty());
    endpoints.accept_session_cookie("session-cookie-secret");
    platform::set_keychain(std::make_shared<platform::MemoryKeychain>());
    app->set_cookies({{"ombrix_rt", "session-cookie-secret", "", ""}});
    app->set_dirs(root + "/data", root + "/config");
    std::filesystem::create_directories(root + "/data");
    file = root + "/data/messages-outbox.jsonl";
  }
  void TearDown() override {
    remove_root(root);
    reset_state();
  }

  std::string root;
  testing::TestService service;
  testing::SessionEndpoints endpoints{service};
  std::shared_ptr<pushclient::SessionApp> app = std::make_shared<pushclient::SessionApp>();
  std::string file;
};

TEST_F(OutboxSession, DrainUploadsWithTheDeviceSession) {
  ASSERT_TRUE(rewrite(file, messages(0, 60)).ok());

  std::vector<std::string> bearers;
  std::mutex lock;
  service.on("POST", std::string(kBatchPath), [&](const testing::Received& r) {
    {
      std::lock_guard guard(lock);
      bearers.push_back(r.header("Authorization"));
    }
    const auto body = nlohmann::json::parse(r.body);
    nlohmann::json results = nlohmann::json::array();
    for (const auto& m : body["messages"]) results.push_back({{"msg_id", m["msg_id"]}, {"status", "stored"}});
    return testing::Reply::json(nlohmann::json{{"results", results}}.dump());
  });

  ::testing::internal::CaptureStderr();
  start(app);
  // Enrolment reads the cookie on the main thread, which is this one.
  EXPECT_TRUE(app->pump_until([] { return SENT.load() == 60; }, std::chrono::seconds(60))) << last_error();
  stop();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(endpoints.enrolments(), 1u);
  EXPECT_EQ(endpoints.refreshes(), 1u) << "one refresh per pass";
  std::lock_guard guard(lock);
  ASSERT_EQ(bearers.size(), 2u);
  EXPECT_EQ(bearers[0], bearers[1]) << "one access token for the whole pass";
  const auto secrets = endpoints.secrets();
  for (const auto& b : bearers) {
    EXPECT_THAT(b, ::testing::StartsWith("Bearer "));
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), b.substr(7)), secrets.end());
  }
  for (const auto& s : secrets) EXPECT_EQ(err.find(s), std::string::npos) << "a secret reached the log";
  auto left = load(file);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->records.empty());
  std::filesystem::remove_all(root);
}


// A long drain against the real token step: one refresh for the pass, another only when the
// service refuses the token (401), and the refused batch sent again once with the new token.
TEST_F(OutboxSession, LongDrainRefreshesPerPassAndAfterA401Only) {
  constexpr int kRecords = 2000;
  ASSERT_TRUE(rewrite(file, messages(0, kRecords)).ok());

  std::mutex lock;
  std::size_t batches = 0;
  std::size_t refused = 0;
  std::set<std::string> expired;       // bearers the service no longer takes
  std::map<std::string, int> stored;   // msg_id -> times stored
  service.on("POST", std::string(kBatchPath), [&](const testing::Received& r) {
    const std::string bearer = r.header("Authorization");
    std::lock_guard guard(lock);
    // The tenth batch finds the token expired: it and every later use of it get 401.
    if (++batches == 10) expired.insert(bearer);
    if (expired.count(bearer) || !endpoints.rules().device_for_bearer(bearer)) {
      ++refused;
      return testing::Reply::status_only(401);
    }
    const auto body = nlohmann::json::parse(r.body);
    nlohmann::json results = nlohmann::json::array();
    for (const auto& m : body["messages"]) {
      ++stored[m["msg_id"].get<std::string>()];
      results.push_back({{"msg_id", m["msg_id"]}, {"status", "stored"}});
    }
    return testing::Reply::json(nlohmann::json{{"results", results}}.dump());
  });

  start(app);
  EXPECT_TRUE(app->pump_until([] { return SENT.load() == kRecords; }, std::chrono::seconds(120))) << last_error();
  stop();

  EXPECT_EQ(endpoints.enrolments(), 1u);
  EXPECT_EQ(endpoints.refreshes(), 2u) << "one for the pass, one after the 401";
  std::lock_guard guard(lock);
  EXPECT_EQ(refused, 1u) << "the refused batch goes again once, with the new token";
  EXPECT_EQ(batches, kRecords / kBatchSize + 1);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kRecords));
  for (const auto& [id, times] : stored) EXPECT_EQ(times, 1) << id << " stored more than once";
  EXPECT_EQ(last_error(), "");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ombrix::msg_outbox
