// The status-bar menu of the installed program, read and clicked through a stand-in status-bar
// host: its update check asks the development service's update host and answers in a dialog.
#include "e2e/desktop.hpp"
#include "e2e/e2e_fixture.hpp"
#include "ombrix/build_settings.hpp"
#include "support/status_watcher.hpp"

#include <memory>

namespace ombrix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MenuEndToEnd : public EndToEnd {
 protected:
  void before_program() override {
    ASSERT_EQ(dev().post("/dev/updates", {{"mode", "up_to_date"}}).status, 200);
    install_dev_build(prefix(), home() + "/install.log");
    if (HasFatalFailure()) return;
    watcher_ = std::make_unique<testing::StandInStatusWatcher>();
  }
  std::vector<std::string> program_command() const override { return {(prefix() / "bin/ombrix-desktop").string()}; }
  fs::path prefix() const { return fs::path(home()) / "install root"; }
  int manifest_requests() { return dev().get("/dev/updates").body["manifest_requests"].get<int>(); }

  std::unique_ptr<testing::StandInStatusWatcher> watcher_;
};

TEST_F(MenuEndToEnd, TheMenusUpdateCheckAsksTheUpdateHostAndAnswers) {
  auto item = watcher_->wait_for_item(std::string(build::app_id), 60s);
  ASSERT_TRUE(item) << "the status item never registered";
  auto menu = testing::StandInStatusWatcher::wait_for_menu(*item, 11, 60s);
  ASSERT_EQ(menu.size(), 11u);
  ASSERT_EQ(menu[1].label, "Kiểm tra cập nhật");

  // The silent check 5 s after start finds the program up to date and says nothing.
  auto first = DevClient::poll<int>(60s, [&]() -> std::optional<int> {
    if (int n = manifest_requests(); n >= 1) return n;
    return std::nullopt;
  });
  ASSERT_TRUE(first) << "the program never checked for updates";
  const std::size_t windows_before = windows_titled("OmbrixPA").size();

  ASSERT_TRUE(testing::StandInStatusWatcher::click(*item, menu[1].id));
  auto asked = DevClient::poll<bool>(60s, [&]() -> std::optional<bool> {
    if (manifest_requests() > *first) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(asked) << "the menu's check did not reach the update host";
  // The asked-for check answers in a dialog of its own.
  auto answered = DevClient::poll<bool>(60s, [&]() -> std::optional<bool> {
    if (windows_titled("OmbrixPA").size() > windows_before) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(answered) << "no dialog answered the check";
}

}  // namespace
}  // namespace ombrix::e2e
