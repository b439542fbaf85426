// The drain with the device's real session: it enrols through the dashboard cookie, refreshes
// once per batch and uploads with a live access token, and no secret reaches the log.
#include "keychain.hpp"
#include "outbox/outbox_fixture.hpp"
#include "session/session_app.hpp"
#include "support/session_service.hpp"
#include "support/test_service.hpp"

#include <gmock/gmock.h>

namespace ombrix::msg_outbox {
namespace {

TEST(OutboxSession, DrainUploadsWithTheDeviceSession) {
  reset_state();
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-outbox-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;

  testing::TestService service;
  testing::SessionEndpoints endpoints(service);
  endpoints.accept_session_cookie("session-cookie-secret");
  platform::set_keychain(std::make_shared<platform::MemoryKeychain>());
  auto app = std::make_shared<pushclient::SessionApp>();
  app->set_cookies({{"ombrix_rt", "session-cookie-secret", "", ""}});
  app->set_dirs(root + "/data", root + "/config");
  std::filesystem::create_directories(root + "/data");
  const std::string file = root + "/data/messages-outbox.jsonl";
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
  EXPECT_EQ(endpoints.refreshes(), 2u) << "one refresh per batch";
  std::lock_guard guard(lock);
  ASSERT_EQ(bearers.size(), 2u);
  EXPECT_NE(bearers[0], bearers[1]);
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

}  // namespace
}  // namespace ombrix::msg_outbox
