// Notifications reach the desktop's notification service so that they read as they were written:
// the summary is plain text everywhere, and the body is escaped only for a service that announces
// that it reads markup in bodies. A stand-in service on the private session bus records what it is
// sent.
#include "gtk_app.hpp"
#include "support/notification_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ombrix::platform {
namespace {

TEST(Notifications, BodyIsEscapedOnlyWhereTheServiceReadsMarkup) {
  using Shown = std::vector<std::pair<std::string, std::string>>;
  const struct {
    bool body_markup;
    Shown expected;
  } cases[] = {
      {true,
       {{"Tin <b>mới</b> & cũ", "Bạn có 2 thông báo &lt;i&gt;mới&lt;/i&gt; &amp; 1 tin."}, {"OmbrixPA", "plain"}}},
      {false, {{"Tin <b>mới</b> & cũ", "Bạn có 2 thông báo <i>mới</i> & 1 tin."}, {"OmbrixPA", "plain"}}},
  };
  testing::StandInNotifications service;
  auto app = GtkApp::create({.app_id = "com.ombrix.desktop.notifytest", .app_name = "OmbrixPA"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_markup ? "service reads markup" : "service shows plain text");
    service.set_body_markup(c.body_markup);
    const std::size_t before = service.shown().size();
    EXPECT_TRUE(app->notify("Tin <b>mới</b> & cũ", "Bạn có 2 thông báo <i>mới</i> & 1 tin."));
    EXPECT_TRUE(app->notify("OmbrixPA", "plain"));
    const Shown shown = service.shown();
    EXPECT_EQ(Shown(shown.begin() + static_cast<std::ptrdiff_t>(std::min(before, shown.size())), shown.end()),
              c.expected);
  }
}

}  // namespace
}  // namespace ombrix::platform
