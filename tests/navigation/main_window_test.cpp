// The main window on a dashboard served by the HTTPS test service, under the virtual display:
// links that leave the dashboard, downloads and deep links of a second launch.
#include "support/recording_app.hpp"
#include "support/shell_fixture.hpp"
#include "support/test_service.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

class MainWindow : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    service_ = std::make_unique<testing::TestService>();  // points the service settings at itself
    // Another host name of the same machine: outside the service host, yet nothing leaves it.
    elsewhere_ = "https://localhost" + service_->origin().substr(service_->origin().rfind(':'));
    service_->on("GET", "/dashboard", [this](const testing::Received&) { return html(dashboard_page()); });
    service_->on("GET", "/reports/7", [](const testing::Received&) { return html("<p id=report>report 7</p>"); });
    service_->on("GET", "/files/report.csv", [](const testing::Received&) {
      testing::Reply r;
      r.content_type = "text/csv";
      r.body = "quarter,revenue\nQ3,42\n";
      r.headers = {{"Content-Disposition", "attachment; filename=\"report.csv\""}};
      return r;
    });
  }
  void TearDown() override {
    recorder_.reset();
    ShellFixture::TearDown();
    service_.reset();
  }

  // The shell opens URLs and asks for save panels through the recorder.
  platform::AppHandle shell_handle() override {
    recorder_ = std::make_shared<testing::RecordingApp>(app_);
    return recorder_;
  }

  static testing::Reply html(std::string body) {
    testing::Reply r;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><html><body>" + body + "</body></html>";
    return r;
  }

  std::string dashboard_page() const {
    return "<a id=ext target=_blank href='" + elsewhere_ + "/article'>ext</a>"
           "<a id=own target=_blank href='/reports/7'>own</a>"
           "<a id=mail href='mailto:ceo@example.com?subject=Q3'>mail</a>"
           "<a id=same href='" + elsewhere_ + "/page'>same</a>"
           "<a id=dl href='/files/report.csv' download>dl</a>"
           "<button id=popext onclick=\"window.open('" + elsewhere_ + "/popup')\">popext</button>"
           "<button id=popown onclick=\"window.open('/reports/7')\">popown</button>"
           "<p id=dashboard>dashboard</p>";
  }

  Result<nlohmann::json> eval(const std::string& body) { return ShellFixture::eval("main", body); }

  // Waits until the main window shows a complete page that has the element `id`.
  bool wait_for_element(const std::string& id) {
    return wait_for_script("main", "return document.readyState === 'complete' && !!document.getElementById('" + id + "');",
                           kPageLoadLimit);
  }

  void click(const std::string& id) {
    auto r = eval("document.getElementById('" + id + "').click(); return true;");
    ASSERT_TRUE(r) << r.error();
  }

  std::optional<std::string> main_url() {
    return on_main<std::optional<std::string>>([&] { return app_->window_url("main"); });
  }

  std::string elsewhere_;
  std::unique_ptr<testing::TestService> service_;
  std::shared_ptr<testing::RecordingApp> recorder_;
};

TEST_F(MainWindow, LinksLeavingTheDashboardGoToTheSystemAndTheViewStays) {
  run_shell({"ombrix-desktop"}, [&] {
    const std::string dashboard = service_->url("/dashboard");
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";

    click("ext");
    ASSERT_TRUE(wait_until([&] { return recorder_->opened_urls().size() == 1; }));
    click("mail");
    ASSERT_TRUE(wait_until([&] { return recorder_->opened_urls().size() == 2; }));
    EXPECT_THAT(recorder_->opened_urls(), ElementsAre(elsewhere_ + "/article", "mailto:ceo@example.com?subject=Q3"));
    EXPECT_EQ(main_url(), dashboard);
    EXPECT_TRUE(wait_for_element("dashboard"));
    EXPECT_EQ(service_->count("GET", "/article"), 0u);

    // The same for a link that would replace the dashboard itself.
    click("same");
    ASSERT_TRUE(wait_until([&] { return recorder_->opened_urls().size() == 3; }));
    EXPECT_EQ(recorder_->opened_urls().back(), elsewhere_ + "/page");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(main_url(), dashboard);
    EXPECT_TRUE(wait_for_element("dashboard"));

    // A link of the dashboard's own with a target of its own loads in the main window.
    click("own");
    EXPECT_TRUE(wait_for_element("report"));
    EXPECT_EQ(main_url(), service_->url("/reports/7"));
    EXPECT_EQ(on_main<std::vector<std::string>>([&] { return app_->window_labels(); }),
              std::vector<std::string>{"main"});
    EXPECT_EQ(recorder_->opened_urls().size(), 3u);
  });
}

TEST_F(MainWindow, ScriptOpenedWindowsGoWhereLinksWithATargetGo) {
  run_shell({"ombrix-desktop"}, [&] {
    const std::string dashboard = service_->url("/dashboard");
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";

    click("popext");
    ASSERT_TRUE(wait_until([&] { return recorder_->opened_urls().size() == 1; }));
    EXPECT_EQ(recorder_->opened_urls().back(), elsewhere_ + "/popup");
    EXPECT_EQ(main_url(), dashboard);

    click("popown");
    EXPECT_TRUE(wait_for_element("report"));
    EXPECT_EQ(main_url(), service_->url("/reports/7"));
    EXPECT_EQ(on_main<std::vector<std::string>>([&] { return app_->window_labels(); }),
              std::vector<std::string>{"main"});
    EXPECT_EQ(recorder_->opened_urls().size(), 1u);
  });
}

TEST_F(MainWindow, FramesInsideTheDashboardDoNotOpenTheSystemBrowser) {
  // A documentation page would go to the system browser if the dashboard itself went there.
  service_->on("GET", "/with-frame", [](const testing::Received&) {
    return html("<iframe id=frame src='/docs/embed'></iframe><p id=framed>framed</p>");
  });
  service_->on("GET", "/docs/embed", [](const testing::Received&) { return html("<p>embedded</p>"); });
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    ASSERT_TRUE(on_main<Status>([&] { return app_->navigate("main", service_->url("/with-frame")); }));
    ASSERT_TRUE(wait_for_element("framed"));
    EXPECT_TRUE(wait_until([&] { return service_->count("GET", "/docs/embed") > 0; }));
    auto framed = eval("return document.getElementById('frame').contentDocument.body.textContent;");
    ASSERT_TRUE(framed) << framed.error();
    EXPECT_EQ(framed.value(), "embedded");
    EXPECT_EQ(recorder_->opened_urls(), std::vector<std::string>{});
  });
}

TEST_F(MainWindow, DownloadIsSavedWhereTheSavePanelSays) {
  const std::string target = root_ + "/picked/Báo cáo.csv";
  fs::create_directories(root_ + "/picked");
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    recorder_->script_save_answer(target);
    click("dl");
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(target);
      std::stringstream body;
      body << in.rdbuf();
      return body.str() == "quarter,revenue\nQ3,42\n";
    })) << "the download never arrived";
    auto panels = recorder_->save_panels();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].file_name, "report.csv");
    EXPECT_EQ(panels[0].title, "");
    EXPECT_EQ(main_url(), service_->url("/dashboard"));
  });
}

TEST_F(MainWindow, CancelledSavePanelRefusesTheDownload) {
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    ::testing::internal::CaptureStderr();
    recorder_->script_save_answer(std::nullopt);
    click("dl");
    ASSERT_TRUE(wait_until([&] { return recorder_->save_panels().size() == 1; }));
    std::this_thread::sleep_for(300ms);  // let a refused download settle
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("download: save cancelled for " + service_->url("/files/report.csv")), std::string::npos)
        << err;
    EXPECT_EQ(err.find("download: failed"), std::string::npos) << err;
  });
}

TEST_F(MainWindow, SecondLaunchWithADeepLinkOpensItsPageAndShowsTheWindow) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    EXPECT_EQ(on_main<std::optional<bool>>([&] { return app_->window_visible("main"); }), false);

    const std::string helper = OMBRIX_LAUNCH_HELPER;
    gchar* argv[] = {const_cast<gchar*>(helper.c_str()), const_cast<gchar*>(app_id_.c_str()),
                     const_cast<gchar*>("--flag"), const_cast<gchar*>("ombrix://reports/7?tab=files#top"),
                     const_cast<gchar*>("ombrix://settings"), nullptr};
    int status = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                             nullptr));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "the second launch did not end cleanly";

    EXPECT_TRUE(wait_until([&] { return app_->window_url("main") == service_->url("/reports/7?tab=files"); }))
        << main_url().value_or("(no window)");
    EXPECT_TRUE(wait_until([&] { return app_->window_visible("main") == std::optional<bool>(true); }));
    EXPECT_TRUE(wait_for_element("report"));
    auto got = service_->requests("GET", "/reports/7");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().param("tab"), "files");
    EXPECT_EQ(service_->count("GET", "/settings"), 0u);
  });
}

}  // namespace
}  // namespace ombrix
