// The development service's terms page, which the Zalo login page opens in the browser.
#include "devservice.hpp"

#include "ombrix/build_settings.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

namespace ombrix::devservice {
namespace {

TEST(DevLegal, TheTermsPageIsServedAndCounted) {
  Options o = default_options();
  o.port = 0;
  DevService service(o);
  httplib::SSLClient client("localhost", service.port());
  client.set_ca_cert_path(std::string(build::extra_ca_file).c_str());
  client.enable_server_certificate_verification(true);

  for (int i = 0; i < 2; ++i) {
    auto page = client.Get("/legal/terms");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page->body.find("<h1>Điều khoản sử dụng</h1>"), std::string::npos);
  }
  auto seen = client.Get("/dev/legal");
  ASSERT_TRUE(seen && seen->status == 200);
  EXPECT_EQ(nlohmann::json::parse(seen->body)["terms_views"], 2);
  auto dashboard = client.Get("/dashboard");
  ASSERT_TRUE(dashboard && dashboard->status == 200);
  EXPECT_NE(dashboard->body.find("panel-legal"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::devservice
