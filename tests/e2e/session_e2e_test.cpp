// The program against the development service: the dashboard opens in the main window, the
// device enrols with its name, and a notification queued on the service reaches the desktop.
#include "e2e/e2e_fixture.hpp"

#include "pushclient.hpp"

namespace ombrix::e2e {
namespace {

TEST_F(EndToEnd, DashboardLoadsDeviceEnrolsAndQueuedNotificationReachesTheDesktop) {
  // Queued before the program's first poll, so that poll shows it.
  dev().notify("Tin <b>mới</b>", "Xin chào từ dịch vụ & bạn");

  // The page's own script asks the service for its panels' data: the page loaded and runs.
  auto page = dev().wait_for_request(
      [](const Seen& r) { return r.path == "/dev/session" && r.user_agent.find("OmbrixPA-Desktop/") != std::string::npos; },
      90s);
  ASSERT_TRUE(page) << "the dashboard page did not run in the program's window";

  auto device = dev().wait_for_device(90s);
  ASSERT_TRUE(device) << "the device did not enrol";
  EXPECT_EQ((*device)["name"], pushclient::device_name());
  EXPECT_EQ((*device)["platform"], "macos");
  EXPECT_EQ((*device)["id"].get<std::string>().size(), 32u);

  // The summary is plain text; the body is escaped for this service, which reads markup in bodies.
  EXPECT_TRUE(notifications().wait_for({"Tin <b>mới</b>", "Xin chào từ dịch vụ &amp; bạn"}, 90s))
      << "the queued notification did not reach the desktop";
}

}  // namespace
}  // namespace ombrix::e2e
