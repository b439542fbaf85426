// Notifications reach the desktop's notification service with their texts escaped, so that a
// title or body can never be read as markup. A stand-in service on the private session bus
// records what it is sent.
#include "gtk_app.hpp"
#include "support/notification_service.hpp"

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

TEST(Notifications, TextsAreEscapedForMarkup) {
  std::vector<std::pair<std::string, std::string>> shown;
  {
    testing::StandInNotifications service;
    auto app = GtkApp::create({.app_id = "com.ombrix.desktop.notifytest", .app_name = "OmbrixPA"});
    EXPECT_TRUE(app->notify("Tin <b>mới</b> & cũ", "Bạn có 2 thông báo <i>mới</i>."));
    EXPECT_TRUE(app->notify("OmbrixPA", "plain"));
    shown = service.shown();
  }
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"Tin &lt;b&gt;mới&lt;/b&gt; &amp; cũ", "Bạn có 2 thông báo &lt;i&gt;mới&lt;/i&gt;."},
                       {"OmbrixPA", "plain"}}));
}

}  // namespace
}  // namespace ombrix::platform
