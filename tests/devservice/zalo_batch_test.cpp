// The development service's Zalo batch endpoint, driven by the program's own outbox drain: stored,
// duplicate and rejected messages, and every failure mode of the page's switch.
#include "devservice.hpp"
#include "e2e/dev_client.hpp"
#include "outbox/outbox_fixture.hpp"

#include "ombrix/build_settings.hpp"
#include "settings.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

namespace ombrix::msg_outbox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kCa(build::extra_ca_file);
const std::string kBatch(kBatchPath);

template <typename F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class ZaloBatchTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    devservice::Options o = devservice::default_options();
    o.port = 0;
    service = std::make_unique<devservice::DevService>(o);
    dev = std::make_unique<e2e::DevClient>(service->port(), kCa);
    settings::override_service_for_tests({service->origin(), kCa});
    http = std::make_unique<httplib::SSLClient>("localhost", service->port());
    http->set_ca_cert_path(kCa.c_str());
    http->enable_server_certificate_verification(true);

    // Enrol a device through the dashboard cookie and refresh once.
    auto page = http->Get("/dashboard");
    ASSERT_TRUE(page);
    std::string cookie = page->get_header_value("Set-Cookie");
    cookie = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
    auto enrol = http->Post("/api/v1/auth/desktop/enroll",
                            json{{"device_id", "dev-z"}, {"device_name", "Máy thử"}, {"platform", "macos"},
                                 {"refresh_token", cookie}}.dump(), "application/json");
    ASSERT_TRUE(enrol && enrol->status == 200);
    auto refresh = http->Post("/api/v1/auth/refresh",
                              json{{"refresh_token", json::parse(enrol->body)["device_refresh_token"]}}.dump(),
                              "application/json");
    ASSERT_TRUE(refresh && refresh->status == 200);
    token = json::parse(refresh->body)["access_token"];

    DrainTimings t;
    t.slice = 20ms;
    t.idle = 200ms;
    t.backoff_scale = 0.002;
    set_drain_timings_for_tests(t);
    set_access_source_for_tests([this](platform::App&) { return std::optional<pushclient::Access>({token, "dev-z"}); });
    make_data_folder();
  }
  void TearDown() override {
    stop();
    set_access_source_for_tests(nullptr);
    OutboxTest::TearDown();
  }

  void mode(const std::string& m) { ASSERT_EQ(dev->post("/dev/zalo/mode", {{"mode", m}}).status, 200); }
  json zalo() { return dev->get("/dev/zalo").body; }

  std::unique_ptr<devservice::DevService> service;
  std::unique_ptr<e2e::DevClient> dev;
  std::unique_ptr<httplib::SSLClient> http;
  std::string token;
};

TEST_F(ZaloBatchTest, StoresDuplicatesAndRejectsAndListsWhatArrived) {
  std::vector<OutboxMessage> records = messages(0, 3);
  records[2].content = "mua ngay [reject]";
  ASSERT_TRUE(rewrite(file, records).ok());
  start(app);
  ASSERT_TRUE(eventually([&] { return SENT.load() == 2 && DROPPED.load() == 1; })) << last_error();
  EXPECT_TRUE(this->records().empty());
  EXPECT_EQ(last_error(), "máy chủ từ chối một tin trong Nhóm: nội dung bị chặn (thử nghiệm)");

  // The same message again is a duplicate, which also leaves the file.
  ASSERT_TRUE(append(*app, message(0)));
  ASSERT_TRUE(eventually([&] { return SENT.load() == 3; }));
  stop();

  json z = zalo();
  EXPECT_EQ(z["stored"], 2);
  EXPECT_EQ(z["duplicates"], 1);
  EXPECT_EQ(z["rejected"], 1);
  ASSERT_EQ(z["received"].size(), 4u);
  EXPECT_EQ(z["received"][0]["status"], "duplicate");
  EXPECT_EQ(z["received"][0]["message"]["content"], "nội dung 0");
  EXPECT_EQ(z["received"][0]["device_id"], "dev-z");
  // The brief form, for polls during a drain: the same counts, no messages.
  json brief = dev->get("/dev/zalo?brief").body;
  EXPECT_EQ(brief["stored"], 2);
  EXPECT_EQ(brief["batches"], z["batches"]);
  EXPECT_FALSE(brief.contains("received"));

  auto page = http->Get("/dashboard");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Zalo messages received"), std::string::npos);
}

TEST_F(ZaloBatchTest, FailureModesKeepTheMessagesUntilSwitchedBack) {
  ASSERT_TRUE(rewrite(file, messages(0, 3)).ok());
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"503", "máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại"},
      {"429", "máy chủ OmbrixPA đang quá tải (mã 429) — sẽ thử lại"},
      {"401", "phiên đăng nhập OmbrixPA hết hạn — hãy đăng nhập lại trong ứng dụng (mã 401) — sẽ thử lại"},
      {"malformed", "không đọc được trả lời từ OmbrixPA: invalid JSON at byte 14"},
      {"empty", "máy chủ OmbrixPA chưa nhận tin nào trong gói vừa gửi — sẽ thử lại"},
  };
  for (const auto& [m, text] : modes) {
    mode(m);
    start(app);
    EXPECT_TRUE(eventually([&] { return last_error() == text; })) << m << ": " << last_error();
    stop();
    EXPECT_EQ(records(), messages(0, 3)) << m;
  }
  // Index-only verdicts settle the batch as sent.
  mode("index");
  start(app);
  ASSERT_TRUE(eventually([&] { return SENT.load() == 3; })) << last_error();
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(zalo()["stored"], 3);
}

TEST_F(ZaloBatchTest, EndpointRefusesStrangersAndBadBodies) {
  auto post = [&](const std::string& body, const std::string& bearer) {
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    return http->Post(kBatch.c_str(), h, body, "application/json");
  };
  EXPECT_EQ(post(R"({"device_id":"d","messages":[]})", "")->status, 401);
  EXPECT_EQ(post(R"({"device_id":"d","messages":[]})", "made-up")->status, 401);
  EXPECT_EQ(post(R"({"device_id":"d"})", token)->status, 400);
  EXPECT_EQ(post("not json", token)->status, 400);
  auto odd = post(R"({"device_id":"d","messages":[{"msg_id":"x"},7]})", token);
  ASSERT_EQ(odd->status, 200);
  auto results = json::parse(odd->body)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "rejected");
  EXPECT_EQ(results[1]["status"], "rejected");
  EXPECT_EQ(dev->post("/dev/zalo/mode", {{"mode", "sideways"}}).status, 400);
}

}  // namespace
}  // namespace ombrix::msg_outbox
