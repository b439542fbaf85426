// The main window on a dashboard served by the HTTPS test service, under the virtual display:
// links that leave the dashboard, downloads and deep links of a second launch.
#include "support/recording_app.hpp"
#include "support/shell_fixture.hpp"
#include "settings.hpp"
#include "support/stderr_log.hpp"
#include "support/test_service.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <httplib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

// The browser engine's context under `widget`, if a webview lies there; main thread.
WebKitWebContext* context_under(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget));
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebContext* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = context_under(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Counts the downloads the engine has ended (finished, failed or cancelled) in `ended`, from the
// context of the program's windows on; main thread. The engine tells a download's end after the
// program's own handlers have seen it fail.
bool count_download_ends(std::atomic<int>* ended) {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebContext* context = nullptr;
  for (GList* w = windows; w != nullptr && context == nullptr; w = w->next) context = context_under(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (context == nullptr) return false;
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                     g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                                        ++*static_cast<std::atomic<int>*>(data);
                                      }),
                                      data);
                   }),
                   ended);
  return true;
}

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
    // Outlives the process's windows: the engine may still hold the handler when the test ends.
    static std::atomic<int> ended{0};
    ASSERT_TRUE(on_main<bool>([] { return count_download_ends(&ended); }));
    testing::StderrLog err_log;
    recorder_->script_save_answer(std::nullopt);
    click("dl");
    ASSERT_TRUE(wait_until([&] { return recorder_->save_panels().size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return ended.load() == 1; }, kPageLoadLimit)) << "the refused download never ended";
    const std::string err = err_log.since(0);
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

// Where the dashboard's ways out lead: an outside HTTPS service (another host name of this
// machine) and a plain HTTP one, each counting what reaches it.
class LeavingTheDashboard : public MainWindow {
 protected:
  void SetUp() override {
    MainWindow::SetUp();
    if (HasFatalFailure()) return;
    outside_ = std::make_unique<testing::TestService>();
    // The outside service is not the program's service.
    settings::override_service_for_tests({service_->origin(), testing::TestService::ca_file()});
    out_ = "https://localhost" + outside_->origin().substr(outside_->origin().rfind(':'));
    // Another port of the service's own host: another site.
    other_port_ = outside_->origin();
    outside_->on("GET", "/framed", [](const testing::Received&) { return html("<p>framed</p>"); });
    plain_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++plain_hits_;
      res.set_content("plain", "text/plain");
    });
    plain_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++plain_hits_;
      res.set_content("plain", "text/plain");
    });
    const int port = plain_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
    plain_url_ = "http://localhost:" + std::to_string(port);

    service_->on("GET", "/dashboard", [this](const testing::Received&) { return html(page()); });
    redirect("/out", out_ + "/redirected");
    redirect("/out-port", other_port_ + "/redirected");
    // A plain address that is not this machine's carries no fetch metadata.
    redirect("/out-plain", "http://outside.invalid/redirected");
    redirect("/go-docs", service_->url("/docs/guide"));
    redirect("/go-sso", service_->url("/api/v1/auth/sso/apple/start?platform=desktop"));
    service_->on("GET", "/refreshing", [this](const testing::Received&) {
      testing::Reply r = html("<p id=refreshing>refreshing</p><script>window.marker = 'kept';</script>");
      r.body = "<!doctype html><html><head><meta http-equiv=refresh content=\"0;url=" + out_ +
               "/refreshed\"></head>" + r.body.substr(r.body.find("<body>"));
      return r;
    });
  }
  void TearDown() override {
    MainWindow::TearDown();
    plain_.stop();
    if (plain_thread_.joinable()) plain_thread_.join();
    outside_.reset();
  }

  void redirect(const std::string& path, const std::string& to) {
    testing::Reply r;
    r.status = 302;
    r.content_type = "text/plain";
    r.headers = {{"Location", to}};
    service_->reply("GET", path, r);
  }

  std::string page() const {
    return "<a id=out1 href='" + out_ + "/first'>1</a>"
           "<a id=out2 href='" + out_ + "/second'>2</a>"
           "<a id=plain href='" + plain_url_ + "/clear'>plain</a>"
           "<a id=own-plain href='" + service_->url("/dashboard").replace(0, 5, "http") + "'>own plain</a>"
           "<a id=other-port href='" + other_port_ + "/dashboard'>other port</a>"
           "<a id=redirect href='/out'>redirect</a>"
           "<a id=redirect-port href='/out-port'>redirect port</a>"
           "<a id=redirect-plain href='/out-plain'>redirect plain</a>"
           "<a id=far-plain href='http://outside.invalid/far'>far plain</a>"
           "<a id=docs href='/docs/intro'>docs</a>"
           "<a id=go-docs href='/go-docs'>go docs</a>"
           "<a id=sso href='/api/v1/auth/sso/google/start?platform=desktop'>sso</a>"
           "<a id=go-sso href='/go-sso'>go sso</a>"
           "<form id=form method=post action='" + out_ + "/form'><input name=q value=1></form>"
           "<p id=dashboard>dashboard</p><script>window.marker = 'kept';</script>";
  }

  // Runs `action` in the page and waits until the system has been asked to open one more URL.
  void leave(const std::string& action, const std::string& expected) {
    SCOPED_TRACE(action);
    const size_t before = recorder_->opened_urls().size();
    auto r = eval(action + "; return true;");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(wait_until([&] { return recorder_->opened_urls().size() > before; })) << "nothing opened";
    EXPECT_EQ(recorder_->opened_urls().back(), expected);
  }

  // Loads a page of the outside service in a window of its own (no guard), which also lets the
  // webviews trust its certificate, as they trust the service's: its frames can load then.
  void reach_outside() {
    ASSERT_TRUE(on_main<Status>([&] {
      platform::WindowOptions o;
      o.label = "probe";
      o.url = out_ + "/framed";
      o.visible = false;
      return app_->create_window(o);
    }));
    ASSERT_TRUE(wait_until([&] { return outside_->count("GET", "/framed") == 1; }, kPageLoadLimit))
        << "the outside service cannot be reached at all";
  }

  bool marker_kept() {
    auto r = eval("return window.marker === 'kept';");
    return r && r.value() == true;
  }

  std::unique_ptr<testing::TestService> outside_;
  std::string out_;
  std::string other_port_;
  httplib::Server plain_;
  std::thread plain_thread_;
  std::atomic<int> plain_hits_{0};
  std::string plain_url_;
};

TEST_F(LeavingTheDashboard, EveryWayOutGoesToTheSystemOnceAndTheDashboardStaysAsItWas) {
  run_shell({"ombrix-desktop"}, [&] {
    const std::string dashboard = service_->url("/dashboard");
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    ASSERT_TRUE(marker_kept());
    reach_outside();

    const std::string click = "document.getElementById('";
    std::vector<std::string> expected;
    auto out = [&](const std::string& action, const std::string& url) {
      expected.push_back(url);
      leave(action, url);
    };
    // Outside links in a row: the same one twice, then another.
    out(click + "out1').click()", out_ + "/first");
    out(click + "out1').click()", out_ + "/first");
    out(click + "out2').click()", out_ + "/second");
    out(click + "plain').click()", plain_url_ + "/clear");
    out(click + "own-plain').click()", service_->url("/dashboard").replace(0, 5, "http"));
    out(click + "other-port').click()", other_port_ + "/dashboard");
    out("location = '" + other_port_ + "/scripted'", other_port_ + "/scripted");
    out("location = '" + out_ + "/scripted'", out_ + "/scripted");
    out(click + "form').submit()", out_ + "/form");
    out(click + "redirect').click()", out_ + "/redirected");
    out(click + "redirect-port').click()", other_port_ + "/redirected");
    out(click + "redirect-plain').click()", "http://outside.invalid/redirected");
    out(click + "far-plain').click()", "http://outside.invalid/far");
    // The service's own documentation and single sign-on start: link, script and redirect.
    out(click + "docs').click()", service_->url("/docs/intro"));
    out("location.href = '/docs/api'", service_->url("/docs/api"));
    out(click + "go-docs').click()", service_->url("/docs/guide"));
    out(click + "sso').click()", service_->url("/api/v1/auth/sso/google/start?platform=desktop"));
    out("location.assign('/api/v1/auth/sso/github/start?platform=desktop')",
        service_->url("/api/v1/auth/sso/github/start?platform=desktop"));
    out(click + "go-sso').click()", service_->url("/api/v1/auth/sso/apple/start?platform=desktop"));
    // Windows the page opens on about: and blob: pages would replace it: dropped.
    ASSERT_TRUE(eval("window.open('about:blank'); "
                     "window.open(URL.createObjectURL(new Blob(['x'], {type: 'text/html'}))); return true;"));
    // After all that the dashboard is the page it was, never reloaded.
    out(click + "out2').click()", out_ + "/second");
    EXPECT_EQ(recorder_->opened_urls(), expected);
    EXPECT_TRUE(marker_kept());
    EXPECT_EQ(main_url(), dashboard);
    EXPECT_EQ(service_->count("GET", "/dashboard"), 1u);
    EXPECT_EQ(service_->count("GET", "/docs/intro") + service_->count("GET", "/docs/api") +
                  service_->count("GET", "/docs/guide"),
              0u);
    EXPECT_TRUE(service_->requests("GET", "/api/v1/auth/sso/google/start").empty());
    EXPECT_EQ(outside_->requests().size(), 1u) << "a request reached the outside service";
    EXPECT_EQ(plain_hits_.load(), 0) << "a request left in the clear";
    EXPECT_EQ(on_main<std::vector<std::string>>([&] { return app_->window_labels(); }),
              (std::vector<std::string>{"main", "probe"}));

    // A frame of the dashboard loads from the outside service, in its frame.
    ASSERT_TRUE(eval("const f = document.createElement('iframe'); f.src = '" + out_ + "/framed';"
                     "document.body.appendChild(f); return true;"));
    EXPECT_TRUE(wait_until([&] { return outside_->count("GET", "/framed") == 2; }, kPageLoadLimit));
    EXPECT_EQ(recorder_->opened_urls(), expected);
  });
}

TEST_F(LeavingTheDashboard, RedirectsAreJudgedLikeLinksAndLeaveTheDashboardInPlace) {
  const std::string port = service_->origin().substr(service_->origin().rfind(':') + 1);
  // Where the engine asks before it follows a redirect, the navigation rules answer as for a
  // link: the page stays as it was, and an outside address goes to the system. Where it refuses
  // one itself, the dashboard comes back at once: the window goes back from the empty document
  // the engine put in its place (data:, about:), or loads it again after the engine ended its web
  // process (file:, which nothing of the program sees first).
  enum class Then { Stays, LoadedAgain };
  const struct {
    std::string path;
    std::string location;
    Then then;
    std::string opened;  // what the system is asked to open, if anything
  } cases[] = {
      {"/to-file", "file:///etc/passwd", Then::LoadedAgain, ""},
      {"/to-data", "data:text/html,<title>forged</title>forged", Then::LoadedAgain, ""},
      {"/to-about", "about:blank", Then::LoadedAgain, ""},
      {"/to-ftp", "ftp://127.0.0.1:" + port + "/pub/file", Then::Stays, ""},
      {"/to-script", "javascript:document.title='forged'", Then::Stays, ""},
      {"/to-local", "ombrixapp://localhost/", Then::Stays, ""},
      {"/to-outside", out_ + "/redirected", Then::Stays, out_ + "/redirected"},
      {"/to-other-port", other_port_ + "/redirected", Then::Stays, other_port_ + "/redirected"},
      // A port the engine refuses to connect to, on the service's own host.
      {"/to-port", "https://127.0.0.1:25/", Then::Stays, ""},
  };
  for (const auto& c : cases) redirect(c.path, c.location);
  testing::StderrLog log;
  run_shell({"ombrix-desktop"}, [&] {
    const std::string dashboard = service_->url("/dashboard");
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    std::vector<std::string> opened;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.location);
      // Set by the test: it survives only where the page stays as it was.
      ASSERT_TRUE(eval("window.probe = '" + c.path + "'; return true;"));
      const std::size_t mark = log.mark();
      const std::size_t loads = service_->count("GET", "/dashboard");
      ASSERT_TRUE(eval("location.href = '" + c.path + "'; return true;"));
      if (!c.opened.empty()) {
        opened.push_back(c.opened);
        EXPECT_TRUE(wait_until([&] { return recorder_->opened_urls() == opened; }, kPageLoadLimit));
      }
      EXPECT_TRUE(wait_until([&] {
        const std::string seen = log.since(mark);
        for (const std::string& end : {std::string("; the page stays"), std::string("; back to the page before"),
                                       "window: main: web process crashed; reloading " + dashboard + " in "})
          if (seen.find(end) != std::string::npos) return true;
        return false;
      }, kPageLoadLimit)) << log.since(mark);
      EXPECT_EQ(service_->count("GET", c.path), 1u);
      EXPECT_TRUE(wait_until([&] { return app_->window_url("main") == dashboard; }, kPageLoadLimit)) << *main_url();
      EXPECT_TRUE(wait_for_element("dashboard")) << "the dashboard is not in place";
      auto page = eval("return [document.title, document.body.textContent.includes('forged'), window.probe || ''];");
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page.value()[0], "");
      EXPECT_EQ(page.value()[1], false);
      if (c.then == Then::Stays) {
        EXPECT_EQ(page.value()[2], c.path) << "the dashboard was replaced";
        EXPECT_EQ(service_->count("GET", "/dashboard"), loads);
      }
    }
    EXPECT_EQ(recorder_->opened_urls(), opened);
    EXPECT_EQ(outside_->requests().size(), 0u) << "a redirect reached the outside service";
  });
}

TEST_F(LeavingTheDashboard, ARefreshToAnOutsidePageGoesToTheSystemAndThePageStays) {
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    ASSERT_TRUE(on_main<Status>([&] { return app_->navigate("main", service_->url("/refreshing")); }));
    ASSERT_TRUE(wait_until([&] { return recorder_->opened_urls().size() == 1; }, kPageLoadLimit));
    EXPECT_EQ(recorder_->opened_urls(), std::vector<std::string>{out_ + "/refreshed"});
    EXPECT_TRUE(wait_for_element("refreshing"));
    EXPECT_TRUE(marker_kept());
    EXPECT_EQ(main_url(), service_->url("/refreshing"));
    EXPECT_EQ(outside_->requests().size(), 0u);
  });
}

TEST_F(LeavingTheDashboard, FramesNeverAskTheSystemToOpenAnything) {
  // A cross-origin frame, sandboxed with scripts only, makes a mail frame of its own; the
  // dashboard's own hidden frame is a telephone link.
  outside_->on("GET", "/evil", [](const testing::Received&) {
    return html("<script>const f = document.createElement('iframe');"
                "f.src = 'mailto:victim@b.example?subject=x&attach=/etc/passwd'; document.body.appendChild(f);"
                "</script><p>evil</p>");
  });
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    reach_outside();
    ASSERT_TRUE(eval("document.body.insertAdjacentHTML('beforeend', \"<iframe sandbox='allow-scripts' src='" + out_ +
                     "/evil'></iframe><iframe style='display:none' src='tel:+15550100'></iframe>"
                     "<a id=mail href='mailto:me@example.com'>mail</a>\"); return true;"));
    ASSERT_TRUE(wait_until([&] { return outside_->count("GET", "/evil") == 1; }, kPageLoadLimit));
    std::this_thread::sleep_for(500ms);  // let the frames do what they do
    // The top frame's own mail link still goes to the system, and alone.
    leave("document.getElementById('mail').click()", "mailto:me@example.com");
    EXPECT_EQ(recorder_->opened_urls(), std::vector<std::string>{"mailto:me@example.com"});
  });
}

TEST_F(MainWindow, APageWhoseWebProcessEndsAgainAndAgainIsLoadedAgainAfterAGrowingPause) {
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    ::testing::internal::CaptureStderr();
    // Two ends in a row: each is followed by a reload, the second after a longer pause.
    for (std::size_t loads = 2; loads <= 3; ++loads) {
      SCOPED_TRACE(loads);
      app_->post([&] { app_->terminate_web_process_for_tests("main"); });
      EXPECT_TRUE(wait_until([&] { return service_->count("GET", "/dashboard") == loads; }, 4 * kPageLoadLimit));
      EXPECT_TRUE(wait_for_element("dashboard"));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "window: main: web process was terminated; reloading " + service_->url("/dashboard");
    const auto first = err.find(line + " in 1 s");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(line + " in 5 s", first), std::string::npos) << err;
    // The page is alive and runs script again.
    auto alive = eval("return document.getElementById('dashboard').textContent;");
    ASSERT_TRUE(alive) << alive.error();
    EXPECT_EQ(alive.value(), "dashboard");
  });
}

// A redirect to a file: address ends the web process before anything of the program sees it,
// and the engine calls that a crash: a page that sends itself there on every load comes back
// after the same growing pause as a crashing one, never in a loop.
TEST_F(MainWindow, APageThatRedirectsItselfToAFileOnEveryLoadIsLoadedAgainAfterAGrowingPause) {
  service_->on("GET", "/looping", [](const testing::Received&) {
    return html("<p id=looping>looping</p><script>setTimeout(() => { location.href = '/to-file'; }, 0);</script>");
  });
  testing::Reply to_file;
  to_file.status = 302;
  to_file.content_type = "text/plain";
  to_file.headers = {{"Location", "file:///etc/passwd"}};
  service_->reply("GET", "/to-file", to_file);
  testing::StderrLog log;
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_for_element("dashboard")) << "the dashboard never loaded";
    const std::size_t mark = log.mark();
    ASSERT_TRUE(on_main<Status>([&] { return app_->navigate("main", service_->url("/looping")); }));
    const std::string line = "window: main: web process crashed; reloading " + service_->url("/looping");
    ASSERT_TRUE(wait_until([&] { return log.since(mark).find(line + " in 5 s") != std::string::npos; },
                           4 * kPageLoadLimit))
        << log.since(mark);
    EXPECT_NE(log.since(mark).find(line + " in 1 s"), std::string::npos) << log.since(mark);
    EXPECT_EQ(service_->count("GET", "/looping"), 2u);
    EXPECT_EQ(service_->count("GET", "/to-file"), 2u);
  });
}

}  // namespace
}  // namespace ombrix
