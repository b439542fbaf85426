// A real main window under the virtual display: the dashboard page of the test service sets the
// HttpOnly session cookie, and enrolment reads it from the window's web context.
#include "gtk_app.hpp"
#include "keychain.hpp"
#include "pushclient.hpp"
#include "session/session_fixture.hpp"
#include "support/session_service.hpp"
#include "support/test_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace ombrix::pushclient {
namespace {

using namespace std::chrono_literals;

TEST(SessionCookieWindow, EnrolmentReadsTheDashboardsHttpOnlyCookie) {
  char pattern[] = "/tmp/ombrix-cookie-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  auto chain = std::make_shared<platform::MemoryKeychain>();
  platform::set_keychain(chain);

  testing::TestService service;
  testing::SessionEndpoints endpoints(service);
  const std::string cookie = "dashboard-session-secret";
  service.serve_dashboard("ombrix_rt", cookie);
  endpoints.accept_session_cookie(cookie);

  platform::GtkApp::Options options;
  options.app_id = "com.ombrix.desktop.cookietest" + std::to_string(::getpid());
  options.app_name = "OmbrixPA";
  options.args = {"ombrix-desktop"};
  options.data_dir = root + "/data/app";
  options.config_dir = root + "/config/app";
  auto app = platform::GtkApp::create(options);

  std::optional<Enrolment> enrolment;
  std::optional<Access> access;
  std::thread worker;
  platform::GtkApp::Launch launch;
  launch.setup = [&] {
    platform::WindowOptions main;
    main.label = "main";
    main.url = service.url("/dashboard");
    main.visible = false;
    ASSERT_TRUE(app->create_window(main));
    worker = std::thread([&] {
      // The cookie exists once the page's reply arrived; until then enrolment finds none.
      for (auto end = std::chrono::steady_clock::now() + 30s; !enrolment && std::chrono::steady_clock::now() < end;) {
        enrolment = ensure_enrolled(*app);
        if (!enrolment) std::this_thread::sleep_for(50ms);
      }
      if (enrolment) access = access_and_device(*app);
      app->quit(0);
    });
  };
  StderrLog err_log;  // the whole run, checked for every secret at the end
  const int status = app->run(launch);
  if (worker.joinable()) worker.join();
  const std::string err = err_log.since(0);
  EXPECT_EQ(status, 0);

  ASSERT_TRUE(enrolment) << "the session cookie was never found";
  EXPECT_GE(service.count("GET", "/dashboard"), 1u);
  auto enrols = service.requests("POST", "/api/v1/auth/desktop/enroll");
  ASSERT_EQ(enrols.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(enrols[0].body)["refresh_token"], cookie);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->device_id, enrolment->device_id);
  EXPECT_EQ(keyring_get("device_refresh_token"), endpoints.current_refresh_token());
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr(cookie)));
  auto secrets = endpoints.secrets();
  secrets.push_back(cookie);
  err_log.release(secrets);

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace ombrix::pushclient
