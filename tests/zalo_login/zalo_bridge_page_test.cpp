// The Zalo login page in a real window over the program's own Zalo watch and the stand-in bridge
// in its automatic mode: a missing bridge, then consent, the QR, the scan, the connection and the
// window closing by itself.
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "relay_zalo.hpp"
#include "support/shell_fixture.hpp"
#include "zalo_login.hpp"
#include "zalo_optin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

class ZaloBridgePage : public testing::ShellFixture {
 protected:
  void TearDown() override {
    relay_zalo::set_executable_path_for_tests("");
    ShellFixture::TearDown();
  }
  static std::string label() { return std::string(zalo_login::kLabel); }
  bool wait_js(const std::string& script, std::chrono::milliseconds limit = 60s) {
    return wait_for_script(label(), script, limit);
  }
  nlohmann::json js(const std::string& body) {
    auto r = eval(label(), body);
    EXPECT_TRUE(r) << r.error();
    return r ? r.value() : nlohmann::json();
  }
};

TEST_F(ZaloBridgePage, ConsentQrScanConnectedThenTheWindowClosesByItself) {
  const std::string empty_dir = root_ + "/no-bridge";
  std::filesystem::create_directories(empty_dir);
  relay_zalo::set_executable_path_for_tests(empty_dir + "/ombrix-desktop");

  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    auto states = std::make_shared<std::vector<std::string>>();
    app_->post_and_wait([&] {
      app_->listen("zalo:status", [states](const nlohmann::json& payload) {
        if (payload.is_object()) states->push_back(payload.value("state", ""));
      });
    });
    ASSERT_TRUE(on_main<Status>([&] { return zalo_login::open(app_); }));
    ASSERT_TRUE(wait_js("return document.readyState === 'complete' && !!window.ombrix;", kPageLoadLimit));

    // No bridge beside the program: the page says so and the opt-in is removed again.
    js("document.getElementById('accept').click(); return true;");
    EXPECT_TRUE(wait_js("return document.getElementById('consent-err').textContent === " +
                        nlohmann::json("Không bật được: " + std::string(relay_zalo::kMissingBridge)).dump() + ";"));
    EXPECT_FALSE(js("return document.getElementById('accept').disabled;").get<bool>());
    auto item = platform::keychain()->get(build::keychain_service, "zalo_watch_enabled");
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item.value(), std::nullopt);

    // The stand-in bridge beside the program: accept again and log in with its QR.
    relay_zalo::set_executable_path_for_tests(std::string(OMBRIX_STANDIN_DIR) + "/ombrix-desktop");
    js("document.getElementById('accept').click(); return true;");
    ASSERT_TRUE(wait_js("return document.getElementById('qr-view').hidden === false;"));
    EXPECT_TRUE(zalo_optin::is_enabled());
    EXPECT_TRUE(wait_js("const i = document.querySelector('#qr-slot img');"
                        "return !!i && i.getAttribute('src').startsWith('data:image/png;base64,') && i.complete &&"
                        " i.naturalWidth > 0;"))
        << "the QR was never shown";
    EXPECT_TRUE(wait_js("return document.getElementById('status').textContent === "
                        "'✅ Đã kết nối! OmbrixPA đang theo dõi tin nhắn Zalo của bạn.';"));
    EXPECT_TRUE(wait_until([&] { return !app_->has_window(label()); }, 30s)) << "the window stayed open";

    // Closing the window stopped nothing; the watch went through the scan.
    EXPECT_EQ(relay_zalo::watch_state(), "watching");
    const auto seen = on_main<std::vector<std::string>>([&] { return *states; });
    EXPECT_NE(std::find(seen.begin(), seen.end(), "scanned"), seen.end()) << nlohmann::json(seen).dump();
    relay_zalo::stop_watch();
  });
}

}  // namespace
}  // namespace ombrix
