// Computer use end to end: a capture and a click sent from the development service go through
// the real program's relay, its readiness check and the stand-in driver beside it, and their
// results come back to the service.
#include "e2e/e2e_fixture.hpp"
#include "support/status_watcher.hpp"

#include "computeruse_gate.hpp"
#include "computeruse_optin.hpp"
#include "grants.hpp"
#include "ombrix/build_settings.hpp"
#include "relay.hpp"
#include "secret_keychain.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace ombrix::e2e {
namespace {

using json = nlohmann::json;

class ComputerUseEndToEnd : public EndToEnd {
 protected:
  ComputerUseEndToEnd() = default;
  explicit ComputerUseEndToEnd(bool switched_on) : switched_on_(switched_on) {}

  void SetUp() override {
    char pattern[] = "/tmp/ombrix-cu-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/driver.log";
    std::ofstream(dir_ + "/script.json") << json{{"log", log_}}.dump();
    // The program passes its environment on to the driver it starts.
    ::setenv("OMBRIX_FAKE_CUA_SCRIPT", (dir_ + "/script.json").c_str(), 1);
    EndToEnd::SetUp();
    // Switched on in the program's keyring, as the status-bar switch does.
    platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
    computeruse_optin::set_enabled(switched_on_);
  }
  // A live control session, as an earlier allow-always answer on the card leaves it: in the
  // keyring before the program starts, since the program reads its grants once.
  void before_program() override {
    platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
    grants::remember(relay::control_session_grant(relay::now_unix()));
  }
  void TearDown() override {
    EndToEnd::TearDown();
    ::unsetenv("OMBRIX_FAKE_CUA_SCRIPT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<json> driver_log() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::string dir_, log_;
  bool switched_on_ = true;
};

// Starts switched off, with a status-bar host for the program's menu.
class ComputerUseMenuEndToEnd : public ComputerUseEndToEnd {
 protected:
  ComputerUseMenuEndToEnd() : ComputerUseEndToEnd(false) {}
  void before_program() override { watcher_ = std::make_unique<testing::StandInStatusWatcher>(); }

  std::unique_ptr<testing::StandInStatusWatcher> watcher_;
};

TEST_F(ComputerUseEndToEnd, CaptureAndClickFromTheServiceReachTheDriverAndComeBack) {
  ASSERT_TRUE(dev().wait_for_device(90s)) << "the device did not enrol";

  auto capture = dev().wait_for_result(dev().send_directive("computer_use", R"({"action":"capture"})"), 180s);
  ASSERT_TRUE(capture) << "no result for the capture";
  ASSERT_EQ((*capture)["result"]["ok"], true) << capture->dump();
  EXPECT_EQ((*capture)["result"]["output"]["structuredContent"]["windows"][0]["app"], "Fake Editor");

  // Under the live control session remembered before the start: no card.
  auto click = dev().wait_for_result(dev().send_directive("computer_use", R"({"action":"click","x":120,"y":80})"), 180s);
  ASSERT_TRUE(click) << "no result for the click";
  ASSERT_EQ((*click)["result"]["ok"], true) << click->dump();
  EXPECT_EQ((*click)["result"]["output"]["structuredContent"]["tool"], "click");

  // One driver served both, started as the program starts it, and heard the click as sent.
  std::vector<std::string> calls;
  int starts = 0;
  for (const auto& r : driver_log()) {
    if (r["event"] == "start") {
      ++starts;
      EXPECT_EQ(r["argv"][1], "mcp");
      EXPECT_EQ(r["env"]["CUA_DRIVER_EMBEDDED"], "1");
      EXPECT_EQ(r["env"]["CUA_DRIVER_HOST_BUNDLE_ID"], std::string(build::app_id));
    }
    if (r["event"] != "recv") continue;
    auto line = json::parse(r["line"].get<std::string>());
    if (line.value("method", "") == "tools/call") calls.push_back(line["params"].dump());
  }
  EXPECT_EQ(starts, 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"({"arguments":{"x":120,"y":80},"name":"click"})"), calls.end())
      << ::testing::PrintToString(calls);
}

TEST_F(ComputerUseMenuEndToEnd, TheStatusMenuSwitchTurnsComputerUseOn) {
  ASSERT_TRUE(dev().wait_for_device(90s)) << "the device did not enrol";
  auto item = watcher_->wait_for_item(std::string(build::app_id), 60s);
  ASSERT_TRUE(item) << "the status item never registered";
  auto menu = testing::StandInStatusWatcher::wait_for_menu(*item, 11, 60s);
  auto entry = std::find_if(menu.begin(), menu.end(),
                            [](const auto& e) { return e.label == "Bật điều khiển máy (beta)"; });
  ASSERT_NE(entry, menu.end()) << "no switched-off computer-use item";

  auto before = dev().wait_for_result(dev().send_directive("computer_use", R"({"action":"capture"})"), 180s);
  ASSERT_TRUE(before) << "no result for the capture while off";
  EXPECT_EQ((*before)["result"]["ok"], false) << before->dump();

  ASSERT_TRUE(testing::StandInStatusWatcher::click(*item, entry->id));
  auto relabelled = DevClient::poll<bool>(60s, [&]() -> std::optional<bool> {
    for (const auto& e : testing::StandInStatusWatcher::menu(*item))
      if (e.id == entry->id && e.label == "Tắt điều khiển máy (beta)") return true;
    return std::nullopt;
  });
  ASSERT_TRUE(relabelled) << "the item did not follow the switch";
  EXPECT_TRUE(computeruse_optin::is_enabled());

  auto after = dev().wait_for_result(dev().send_directive("computer_use", R"({"action":"capture"})"), 180s);
  ASSERT_TRUE(after) << "no result for the capture once on";
  EXPECT_EQ((*after)["result"]["ok"], true) << after->dump();
}

}  // namespace
}  // namespace ombrix::e2e
