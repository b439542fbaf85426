#include "settings.hpp"
#include "support/test_service.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

namespace ombrix::testing {
namespace {

std::unique_ptr<httplib::SSLClient> client_for(const TestService& service) {
  auto client = std::make_unique<httplib::SSLClient>(
      "127.0.0.1", std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
  client->set_ca_cert_path(TestService::ca_file().c_str());
  client->enable_server_certificate_verification(true);
  return client;
}

TEST(TestService, ServesScriptedRepliesOverTlsTrustedThroughTheTestCa) {
  TestService service;
  EXPECT_EQ(settings::service().origin, service.origin());
  EXPECT_EQ(settings::service().extra_ca_file, TestService::ca_file());

  service.reply("POST", "/api/v1/thing", {Reply::json(R"({"n":1})"), Reply::status_only(401)});
  service.on("GET", "/echo", [](const Received& r) { return Reply::json(r.param("q") + "|" + r.header("x-test")); });
  auto holder = client_for(service);
  auto& client = *holder;

  auto first = client.Post("/api/v1/thing", "{}", "application/json");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"n":1})");
  EXPECT_EQ(client.Post("/api/v1/thing", "{}", "application/json")->status, 401);
  EXPECT_EQ(client.Post("/api/v1/thing", "{}", "application/json")->status, 401) << "the last reply repeats";
  EXPECT_EQ(client.Get("/nowhere")->status, 404);

  auto echo = client.Get("/echo?q=a%20b", {{"X-Test", "yes"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "a b|yes");
  auto seen = service.requests("GET", "/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/echo?q=a%20b");
  EXPECT_EQ(service.count("POST", "/api/v1/thing"), 3u);
}

TEST(TestService, DashboardSetsAnHttpOnlySessionCookieForTheAuthPath) {
  TestService service;
  service.serve_dashboard("ombrix_rt", "cookie-value");
  auto page = client_for(service)->Get("/dashboard");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("ombrix_rt=cookie-value"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/api/v1/auth"), std::string::npos);
}

TEST(TestService, AnUntrustedClientIsRefused) {
  TestService service;
  httplib::SSLClient client("127.0.0.1", std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
  client.enable_server_certificate_verification(true);  // system store only
  EXPECT_FALSE(client.Get("/dashboard"));
}

}  // namespace
}  // namespace ombrix::testing
