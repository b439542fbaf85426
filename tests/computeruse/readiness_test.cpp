#include "computeruse_optin.hpp"
#include "fixture.hpp"
#include "ombrix/build_settings.hpp"
#include "relay_computeruse.hpp"

namespace ombrix {
namespace {

namespace cu = relay_computeruse;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::DriverFixture;

const std::string kHint(cu::kInstallHint);
const char* const kReady = "Đã sẵn sàng điều khiển máy tính.";
const char* const kReopen = "Chưa thể điều khiển máy tính: hãy mở lại ứng dụng OmbrixPA đúng cách rồi thử lại.";
std::string missing(const std::string& what) {
  return "Cần cấp quyền " + what +
         " cho OmbrixPA trong System Settings › Privacy & Security (OmbrixPA sẽ hiển thị là ứng dụng duy nhất). Sau "
         "khi cấp quyền, hãy thử lại.";
}

json permissions(bool accessibility, bool screen, json capturable = nullptr, json attribution = "host") {
  json content = {{"accessibility", accessibility}, {"screen_recording", screen}};
  if (!capturable.is_null()) content["screen_recording_capturable"] = capturable;
  if (!attribution.is_null()) content["source"] = {{"attribution", attribution}};
  return {{"result", {{"structuredContent", content}}}};
}

class Readiness : public DriverFixture {};

TEST_F(Readiness, WithoutDriverReportsTheHintAndStartsNothing) {
  ::unsetenv(cu::kPathVariable);
  EXPECT_EQ(cu::readiness().dump(),
            json({{"installed", false}, {"path", nullptr}, {"install_hint", kHint}, {"ready", false}, {"message", kHint}})
                .dump());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(slot_empty());
}

TEST_F(Readiness, ReadyDriverStaysForTheNextCall) {
  auto record = cu::readiness();
  EXPECT_EQ(record.dump(), json({{"installed", true},
                                 {"path", OMBRIX_FAKE_CUA_DRIVER},
                                 {"install_hint", kHint},
                                 {"accessibility", true},
                                 {"screen_recording", true},
                                 {"screen_recording_capturable", nullptr},
                                 {"attribution", "host"},
                                 {"ready", true},
                                 {"message", kReady}})
                               .dump());
  ASSERT_TRUE(call("list_apps").ok());
  EXPECT_EQ(started_pids().size(), 1u);
  auto lines = received();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"check_permissions"}})");
}

TEST_F(Readiness, RestartsTheDriverOnceWhenTheHostLacksPermissions) {
  struct Case {
    const char* name;
    json first, second;
    bool ready;
    std::string message;
    size_t starts;
  } cases[] = {
      {"granted after restart", permissions(false, true), permissions(true, true), true, kReady, 2},
      {"still not capturable", permissions(true, true, false), permissions(true, true, false), false,
       missing("Ghi màn hình (Screen Recording)"), 2},
      {"both missing", permissions(false, false), permissions(false, false), false,
       missing("Trợ năng (Accessibility) và Ghi màn hình (Screen Recording)"), 2},
      {"attribution Host", permissions(true, true, nullptr, "Host"), permissions(true, true), false, kReopen, 1},
      {"attribution hosted", permissions(false, false, nullptr, "hosted"), permissions(true, true), false, kReopen, 1},
      {"no attribution", permissions(false, true, nullptr, nullptr), permissions(true, true), false, kReopen, 1},
      {"first ready", permissions(true, true, true), permissions(false, false), true, kReady, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_file);
    script({{"replies", {{"check_permissions", json::array({c.first, c.second})}}}});
    auto record = cu::readiness();
    EXPECT_EQ(record["ready"], c.ready) << c.name;
    EXPECT_EQ(record["message"], c.message) << c.name;
    auto pids = started_pids();
    EXPECT_EQ(pids.size(), c.starts) << c.name;
    if (pids.size() == 2) {
      EXPECT_TRUE(reaped(pids[0])) << c.name;
    }
    EXPECT_FALSE(slot_empty()) << c.name;
    relay_computeruse::session_lock().clear();
  }
}

TEST_F(Readiness, FailedCheckLeavesTheSlotEmpty) {
  struct Case {
    const char* name;
    json reply;
    std::string error;
    std::chrono::milliseconds limit = 10s;
  } cases[] = {
      {"silent", {{"silent", true}}, std::string(cu::kTimeoutText), 500ms},
      {"driver error", {{"error", {{"message", "denied"}}}}, "cua-driver báo lỗi: denied"},
      {"no result", {{"raw", {"{\"id\":{id}}"}}}, "phản hồi MCP thiếu trường `result`"},
  };
  for (const auto& c : cases) {
    cu::override_limits_for_tests({10s, c.limit});
    std::filesystem::remove(log_file);
    script({{"replies", {{"check_permissions", c.reply}}}});
    auto record = cu::readiness();
    EXPECT_EQ(record.dump(), json({{"installed", true},
                                   {"path", OMBRIX_FAKE_CUA_DRIVER},
                                   {"install_hint", kHint},
                                   {"ready", false},
                                   {"message", "Chưa thể kiểm tra quyền điều khiển máy tính: " + c.error}})
                                 .dump())
        << c.name;
    EXPECT_TRUE(slot_empty()) << c.name;
    auto pids = started_pids();
    ASSERT_EQ(pids.size(), 1u) << c.name;
    EXPECT_TRUE(reaped(pids[0])) << c.name;
  }
}

TEST(ReadinessReport, ReadsStructuredContentOrTheTopLevel) {
  struct Case {
    json result;
    bool accessibility, screen;
    std::optional<bool> capturable;
    std::optional<std::string> attribution;
  } cases[] = {
      {{{"accessibility", true}, {"screen_recording", true}, {"source", {{"attribution", "host"}}}}, true, true, {}, "host"},
      {{{"structuredContent", {{"accessibility", true}}}, {"screen_recording", true}}, true, false, {}, {}},
      {{{"accessibility", "yes"}, {"screen_recording", 1}, {"screen_recording_capturable", false}, {"source", "host"}},
       false, false, false, {}},
      {{{"source", {{"attribution", 5}}}}, false, false, {}, {}},
      {json::array(), false, false, {}, {}},
      {nullptr, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = cu::read_report(c.result);
    EXPECT_EQ(r.accessibility, c.accessibility) << c.result;
    EXPECT_EQ(r.screen_recording, c.screen) << c.result;
    EXPECT_EQ(r.screen_recording_capturable, c.capturable) << c.result;
    EXPECT_EQ(r.attribution, c.attribution) << c.result;
  }
}

class OptIn : public DriverFixture {};

TEST_F(OptIn, OnlyExactlyOneIsOn) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}, {"1\n", false}, {{}, false}};
  for (const auto& c : cases) {
    if (c.stored)
      ASSERT_TRUE(chain->set(build::keychain_service, computeruse_optin::kKeychainItem, *c.stored).ok());
    else
      ASSERT_TRUE(chain->remove(build::keychain_service, computeruse_optin::kKeychainItem).ok());
    EXPECT_EQ(computeruse_optin::is_enabled(), c.on) << (c.stored ? *c.stored : "(missing)");
  }
  chain->fail_reads(true);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(computeruse_optin::is_enabled());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("computeruse_optin: keyring get: ", 0), 0u);
}

TEST_F(OptIn, SwitchingStoresOneOrDeletesTheItem) {
  const std::string key = std::string(build::keychain_service) + "/" + computeruse_optin::kKeychainItem;
  ::testing::internal::CaptureStderr();
  computeruse_optin::set_enabled(true);
  EXPECT_EQ(chain->items().at(key), "1");
  EXPECT_TRUE(computeruse_optin::is_enabled());
  computeruse_optin::set_enabled(false);
  EXPECT_EQ(chain->items().count(key), 0u);
  computeruse_optin::set_enabled(false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  chain->fail_writes(true);
  ::testing::internal::CaptureStderr();
  computeruse_optin::set_enabled(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("computeruse_optin: keyring set(true): ", 0), 0u);
  EXPECT_FALSE(computeruse_optin::is_enabled());
}

}  // namespace
}  // namespace ombrix
