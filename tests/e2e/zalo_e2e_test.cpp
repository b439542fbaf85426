// The Zalo watch of an opted-in user with a stored session resumes at start-up, runs against the
// stand-in bridge beside the program, and its state reaches the service on the poll.
#include "e2e/e2e_fixture.hpp"

#include "ombrix/build_settings.hpp"
#include "secret_keychain.hpp"

#include <cstdlib>

namespace ombrix::e2e {
namespace {

class ZaloEndToEnd : public EndToEnd {
 protected:
  void before_program() override {
    // Opted in the way a developer does it: the opt-in and a stand-in session.
    const std::string optin = std::string(OMBRIX_SOURCE_DIR) + "/scripts/zalo-dev-optin";
    ASSERT_EQ(std::system(optin.c_str()), 0);
    platform::SecretKeychain keychain{std::string(build::app_id)};
    ASSERT_TRUE(keychain.set(build::keychain_service, "zalo_capture_scope", "all-v1"));
    auto enabled = keychain.get(build::keychain_service, "zalo_watch_enabled");
    ASSERT_TRUE(enabled && *enabled == std::optional<std::string>("1")) << "the opt-in script stored nothing the program reads";
    // The stand-in bridge runs in its automatic mode with a quick message beat.
    ::unsetenv("OMBRIX_ZALO_CONTROL");
    ::unsetenv("OMBRIX_ZALO_SCENARIO");
    ::setenv("OMBRIX_ZALO_INTERVAL_MS", "1000", 1);
  }
};

TEST_F(ZaloEndToEnd, AnOptedInWatchResumesAndReportsWatching) {
  auto watching = DevClient::poll<std::string>(120s, [&]() -> std::optional<std::string> {
    auto answer = dev().get("/dev/session");
    for (const auto& d : answer.body.value("devices", nlohmann::json::array())) {
      const auto& poll = d["last_poll"];
      if (poll.is_object() && poll.value("zalo", "") == "watching") return d["id"].get<std::string>();
    }
    return std::nullopt;
  });
  EXPECT_TRUE(watching) << "the poll never reported the watch as watching";
}

}  // namespace
}  // namespace ombrix::e2e
