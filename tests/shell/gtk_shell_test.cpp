// Real windows under the virtual display: the shell's start-up, the main window's lifecycle,
// the page schemes and the page bridge with its gate.
#include "desktop_files.hpp"
#include "lib.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "support/command_output.hpp"
#include "support/shell_fixture.hpp"
#include "support/stderr_log.hpp"
#include "support/test_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class GtkShell : public testing::ShellFixture {
 protected:
  // Waits for the window's page to have the bridge, then calls a command from it. The answer is
  // {"ok": value} or {"err": rejection text}.
  void wait_for_bridge(const std::string& label) {
    EXPECT_TRUE(wait_until([&] { return app_->has_window(label); }));
    const bool ready =
        wait_for_script(label, "return document.readyState === 'complete' && !!window.ombrix;", kPageLoadLimit);
    EXPECT_TRUE(ready) << "the page of " << label << " never got the bridge";
  }

  nlohmann::json invoke_from(const std::string& label, const std::string& command, const nlohmann::json& args) {
    wait_for_bridge(label);
    auto r = eval(label, "try { return {ok: await window.ombrix.invoke(" + nlohmann::json(command).dump() + ", " +
                             args.dump() + ")}; } catch (e) { return {err: String(e)}; }");
    EXPECT_TRUE(r) << r.error();
    return r ? r.value() : nlohmann::json();
  }

  Status open_local(const std::string& label, const std::string& url) {
    return on_main<Status>([&] {
      platform::WindowOptions o;
      o.label = label;
      o.url = url;
      o.title = label;
      o.visible = false;
      return app_->create_window(o);
    });
  }
};

TEST_F(GtkShell, SetupSeedsTheWorkspaceFolder) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    const std::string expected = fs::canonical(root_).string() + "/home/OmbrixPA-Workspace";
    auto stored = platform::keychain()->get(build::keychain_service, "agent_workspace");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  });
}

// The program's own launch (program_launch) under the fixture's folders, with a context build
// that waits for `release`. `early` runs on the main thread right after setup; `body` on a worker
// thread, which quits once it returns.
class ProgramLaunch : public GtkShell {
 protected:
  void run_program(const std::function<void(ContextBuild&)>& early, const std::function<void()>& body) {
    app_ = platform::GtkApp::create(shell_options({"ombrix-desktop"}));
    std::shared_future<void> released = release_.get_future().share();
    ContextBuild build(config::EmbeddedPages::builtin(), [this, released](config::EmbeddedPages pages) {
      released.wait();
      built_ = true;
      return config::build_context(std::move(pages));
    });
    platform::GtkApp::Launch launch = program_launch(app_, build, Error{"not installed"});
    std::thread worker;
    launch.setup = [&, setup = launch.setup] {
      setup();
      if (early) early(build);
      worker = std::thread([&] {
        body();
        app_->quit(0);
      });
    };
    EXPECT_EQ(app_->run(std::move(launch)), 0);
    if (worker.joinable()) worker.join();
    released_once();
  }

  // Whether the steps after the window ran: the first of them that leaves a trace seeds the
  // workspace folder.
  bool setup_completed() {
    auto stored = platform::keychain()->get(build::keychain_service, "agent_workspace");
    return stored.ok() && stored.value().has_value();
  }

  void released_once() {
    if (!released_) release_.set_value();
    released_ = true;
  }

  std::promise<void> release_;
  bool released_ = false;
  std::atomic<bool> built_{false};
};

TEST_F(ProgramLaunch, TheWindowShowsBeforeTheContextIsBuiltAndSetupCompletesOnceItIs) {
  run_program({}, [&] {
    EXPECT_TRUE(wait_until([&] { return app_->window_visible("main") == std::optional<bool>(true); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(built_);
    EXPECT_FALSE(setup_completed()) << "setup went on without the context";
    released_once();
    EXPECT_TRUE(wait_until([&] { return setup_completed(); }));
    EXPECT_TRUE(built_);
  });
}

// A page that asks for the context before the build was started builds it there and then (the
// gate and the local pages do so); setup must still complete afterwards.
TEST_F(ProgramLaunch, AContextBuiltEarlyStillCompletesSetup) {
  run_program(
      [&](ContextBuild& build) {
        released_once();
        EXPECT_EQ(build.context().package.version.to_string(), "1.2.2");
      },
      [&] {
        EXPECT_TRUE(wait_until([&] { return app_->window_visible("main") == std::optional<bool>(true); }));
        EXPECT_TRUE(wait_until([&] { return setup_completed(); }));
      });
}

// An install without the web process extension, started as the program starts: a dialog says the
// installation is incomplete, and answering it ends the program.
TEST_F(GtkShell, ABrokenInstallShowsItsDialogAndEndsOnceAnswered) {
  const std::string empty_ext = root_ + "/no-webext";
  fs::create_directories(empty_ext);
  platform::GtkApp::Options options;
  options.app_id = app_id_;
  options.app_name = "OmbrixPA";
  options.args = {"ombrix-desktop"};
  options.local_schemes = {"ombrixapp", "ombrixconsent", "ombrixzalo"};
  options.autostart_dir = root_ + "/autostart";
  options.web_extension_dir = empty_ext;
  app_ = platform::GtkApp::create(options);
  install_shell(app_, context_);
  std::thread answer;
  std::string dialog_id;
  const int status = app_->run(shell_launch(app_, context_, [&] {
    answer = std::thread([&] {
      // The dialog of this process, found by its title on the display.
      for (int i = 0; i < 600 && dialog_id.empty(); ++i) {
        std::istringstream ids(testing::x_window_search("--name '^OmbrixPA$'"));
        for (std::string id; std::getline(ids, id);)
          if (testing::command_output("xdotool getwindowpid " + id + " 2>/dev/null") == std::to_string(::getpid()))
            dialog_id = id;
        if (dialog_id.empty()) std::this_thread::sleep_for(50ms);
      }
      if (dialog_id.empty()) {
        ADD_FAILURE() << "no dialog appeared";
        app_->quit(0);
        return;
      }
      if (const char* shot = std::getenv("OMBRIX_BROKEN_INSTALL_SHOT"))
        (void)std::system(("xwd -id " + dialog_id + " | xwdtopnm 2>/dev/null | pnmtopng > '" + shot + "'").c_str());
      // The dialog's own button, pressed as a user would, until the program ends.
      for (int i = 0; i < 100; ++i) {
        (void)std::system(("xdotool windowfocus --sync " + dialog_id + " key Return 2>/dev/null").c_str());
        if (std::system(("xdotool getwindowname " + dialog_id + " >/dev/null 2>&1").c_str()) != 0) break;
        std::this_thread::sleep_for(200ms);
      }
    });
  }));
  if (answer.joinable()) answer.join();
  EXPECT_FALSE(dialog_id.empty());
  EXPECT_EQ(status, kBrokenInstallStatus);
  EXPECT_FALSE(app_->has_window("main"));
}

TEST_F(GtkShell, AutostartLaunchKeepsMainHiddenUntilASecondLaunchShowsIt) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    EXPECT_TRUE(on_main<bool>([&] { return app_->has_window("main"); }));
    EXPECT_EQ(on_main<std::optional<bool>>([&] { return app_->window_visible("main"); }), false);

    // A second launch without a link hands over and ends; the first instance shows its window.
    const std::string helper = OMBRIX_LAUNCH_HELPER;
    std::string out;
    int status = -1;
    const std::string cmd = helper + " " + app_id_;
    ASSERT_TRUE(g_spawn_command_line_sync(cmd.c_str(), nullptr, nullptr, &status, nullptr));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "the second launch did not end cleanly";
    EXPECT_TRUE(wait_until([&] { return app_->window_visible("main") == std::optional<bool>(true); }));
  });
  // The first start switched start at login on and remembered it.
  EXPECT_TRUE(fs::exists(root_ + "/autostart/" + app_id_ + ".desktop"));
}

TEST_F(GtkShell, ClosingMainHidesItAndSavesItsState) {
  run_shell({"ombrix-desktop"}, [&] {
    ASSERT_TRUE(wait_until([&] { return app_->window_visible("main") == std::optional<bool>(true); }));
    ASSERT_TRUE(on_main<Status>([&] { return app_->close_window("main"); }));
    EXPECT_TRUE(wait_until([&] { return app_->window_visible("main") == std::optional<bool>(false); }));
    EXPECT_TRUE(on_main<bool>([&] { return app_->has_window("main"); }));
  });
  auto saved = platform::WindowStateFile(root_ + "/config/" + app_id_ + "/window-state.json").load("main");
  ASSERT_TRUE(saved.has_value());
  EXPECT_GT(saved->width, 0);
  EXPECT_GT(saved->height, 0);
}

TEST_F(GtkShell, OtherWindowsCloseForRealAndTellTheirHandler) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    auto events = std::make_shared<std::vector<platform::WindowEvent>>();
    ASSERT_TRUE(on_main<Status>([&] {
      return app_->set_window_event_handler("consent", [events](platform::WindowEvent e) {
        events->push_back(e);
        return false;
      });
    }));
    ASSERT_TRUE(on_main<Status>([&] { return app_->close_window("consent"); }));
    EXPECT_TRUE(wait_until([&] { return !app_->has_window("consent"); }));
    EXPECT_EQ(on_main<std::vector<platform::WindowEvent>>([&] { return *events; }),
              (std::vector<platform::WindowEvent>{platform::WindowEvent::CloseRequested,
                                                  platform::WindowEvent::Destroyed}));
    // The label is free again.
    EXPECT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
  });
}

TEST_F(GtkShell, LocalPagesCallCommandsOfTheirOwnWindowOnly) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    ASSERT_TRUE(open_local("zalo-login", "ombrixzalo://localhost/some/path?x=1"));


    // A command that exists answers; arguments are checked before it runs.
    EXPECT_EQ(invoke_from("consent", "consent_respond", {{"token", "t"}}),
              nlohmann::json({{"err", "command consent_respond missing required key decision"}}));
    EXPECT_EQ(invoke_from("consent", "consent_payload", {{"token", "t"}}),
              nlohmann::json({{"err", "no matching pending consent"}}));
    // Another window's command is refused by the command itself.
    EXPECT_EQ(invoke_from("zalo-login", "consent_payload", {{"token", "t"}}), nlohmann::json({{"err", "forbidden"}}));
    // The scheme served its page for a path and query of its own.
    auto served = eval("zalo-login", "return document.body.textContent;");
    ASSERT_TRUE(served) << served.error();
    EXPECT_NE(served.value().get<std::string>().find("Zalo"), std::string::npos) << served.value();
    // Any method and path of the scheme gets the same page with one content type.
    auto posted = eval("consent",
                       "const r = await fetch('ombrixconsent://localhost/other?x=1', {method: 'POST', body: 'b'});"
                       "return [r.status, r.headers.get('Content-Type'), await r.text()];");
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted.value(), nlohmann::json::array({200, "text/html; charset=utf-8",
                                                     std::string(config::consent_page_plain())}));
    EXPECT_EQ(invoke_from("consent", "zalo_get_qr", nlohmann::json::object()),
              nlohmann::json({{"err", "forbidden"}}));
    EXPECT_EQ(invoke_from("consent", "Consent_payload", {{"token", "t"}}),
              nlohmann::json({{"err", "Command Consent_payload not found"}}));
  });
}

TEST_F(GtkShell, ACommandCanAnswerLaterFromAnotherThread) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("zalo-login", "ombrixzalo://localhost/"));
    on_main<int>([&] {
      app_->set_command_handler([](const platform::Invocation& call, platform::Responder& responder) {
        if (call.command == "zalo_get_qr") {
          std::thread([answer = responder.later()] {
            std::this_thread::sleep_for(50ms);
            answer(nlohmann::json("from a worker"));
          }).detach();
          return true;
        }
        if (call.command == "zalo_watch_state") {
          std::thread([answer = responder.later()] {}).detach();  // dropped unanswered
          return true;
        }
        return false;
      });
      return 0;
    });
    EXPECT_EQ(invoke_from("zalo-login", "zalo_get_qr", nlohmann::json::object()),
              nlohmann::json({{"ok", "from a worker"}}));
    EXPECT_EQ(invoke_from("zalo-login", "zalo_watch_state", nlohmann::json::object()),
              nlohmann::json({{"err", "no answer"}}));
  });
}

TEST_F(GtkShell, LocalPagesStayOnTheirSchemeAndEmbedNoFrames) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    wait_for_bridge("consent");
    // A frame of its own scheme stays empty: the page's policy allows no frames.
    auto framed = eval("consent",
                       "const f = document.createElement('iframe'); f.src = 'ombrixconsent://localhost/inner';"
                       "document.body.appendChild(f); await new Promise(r => setTimeout(r, 300));"
                       "let text = null; try { text = f.contentDocument ? f.contentDocument.body.textContent : null; }"
                       "catch (e) { text = null; } return text;");
    ASSERT_TRUE(framed) << framed.error();
    EXPECT_TRUE(framed.value().is_null() || framed.value().get<std::string>().empty()) << framed.value();
    // Leaving its scheme is refused; the page stays.
    auto moved = eval("consent", "location.href = 'ombrixzalo://localhost/'; return true;");
    ASSERT_TRUE(moved) << moved.error();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(on_main<std::optional<std::string>>([&] { return app_->window_url("consent"); }),
              "ombrixconsent://localhost/");
  });
}

TEST_F(GtkShell, OnlyTheTopFramesDocumentReachesTheBridge) {
  // Loosened for the test so that the local page can hold a frame of its own scheme.
  local_page_csp_ = "default-src 'self' 'unsafe-inline'; frame-src 'self'; frame-ancestors 'self'";
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    EXPECT_EQ(invoke_from("consent", "consent_respond", {{"token", "t"}}),
              nlohmann::json({{"err", "command consent_respond missing required key decision"}}))
        << "the top frame is answered";
    auto framed = eval("consent",
                       "const f = document.createElement('iframe'); f.src = 'ombrixconsent://localhost/inner';"
                       "document.body.appendChild(f);"
                       "await new Promise(r => f.onload = r);"
                       "const w = f.contentWindow;"
                       "const handler = v => typeof (v.webkit && v.webkit.messageHandlers && v.webkit.messageHandlers.ombrix);"
                       "return {bridge: typeof w.ombrix, frame: handler(w), top: handler(window)};");
    ASSERT_TRUE(framed) << framed.error();
    // Neither the frame nor the top frame's page can post to the handler: it lives in the
    // bridge's own world only.
    EXPECT_EQ(framed.value(), nlohmann::json({{"bridge", "undefined"}, {"frame", "undefined"}, {"top", "undefined"}}));
  });
}

TEST_F(GtkShell, APageThatHooksItsOwnObjectsLearnsNothingOfTheBridge) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    wait_for_bridge("consent");
    // Everything the page's world lets a script replace, replaced to record what passes by.
    auto hooked = eval("consent",
                       "const seen = [];"
                       "Object.prototype.toJSON = function () { seen.push(Object.keys(this)); return this; };"
                       "const stringify = JSON.stringify;"
                       "JSON.stringify = function (v) { seen.push(Object.keys(v || {})); return stringify.apply(this, arguments); };"
                       "const then = Promise.prototype.then;"
                       "Promise.prototype.then = function (a, b) { seen.push('then'); return then.call(this, a, b); };"
                       "const dispatch = EventTarget.prototype.dispatchEvent;"
                       "EventTarget.prototype.dispatchEvent = function (e) { seen.push(String(e.detail)); return dispatch.call(this, e); };"
                       "let answer;"
                       "try { answer = await window.ombrix.invoke('consent_respond', {token: 't'}); }"
                       "catch (e) { answer = String(e); }"
                       "delete Object.prototype.toJSON; JSON.stringify = stringify; Promise.prototype.then = then;"
                       "EventTarget.prototype.dispatchEvent = dispatch;"
                       "return {answer: answer, seen: JSON.stringify(seen)};");
    ASSERT_TRUE(hooked) << hooked.error();
    EXPECT_EQ(hooked.value()["answer"], "command consent_respond missing required key decision")
        << "the bridge still works for the page";
    const std::string seen = hooked.value()["seen"].get<std::string>();
    EXPECT_NE(seen.find("consent_respond"), std::string::npos) << "the hooks saw the page's own call: " << seen;
    EXPECT_EQ(seen.find("frame"), std::string::npos) << seen;
  });
}

TEST_F(GtkShell, OversizedMessagesAndLongNamesAreRefusedShortly) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    auto big = invoke_from("consent", "consent_payload", {{"token", std::string(5 * 1024 * 1024, 'a')}});
    ASSERT_TRUE(big.contains("err")) << big.dump().substr(0, 200);
    EXPECT_TRUE(big["err"].get<std::string>().starts_with("bridge message too large (")) << big["err"];
    auto named = eval("consent",
                      "try { await window.ombrix.invoke('x'.repeat(1024 * 1024), {}); return 'answered'; }"
                      "catch (e) { return String(e); }");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named.value(), "Command " + std::string(64, 'x') + "… not allowed by ACL");
  });
}

// The peak resident memory of this process, in kilobytes, since the last reset_peak_memory().
long peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Measures the longest time the main loop went without a turn while it runs.
class StallMeter {
 public:
  explicit StallMeter(const std::shared_ptr<platform::GtkApp>& app) : app_(app) {
    app_->post_and_wait([this] {
      last_ = std::chrono::steady_clock::now();
      source_ = g_timeout_add(5, tick, this);
    });
  }
  ~StallMeter() {
    app_->post_and_wait([this] { g_source_remove(source_); });
  }
  std::chrono::milliseconds longest() {
    std::chrono::milliseconds out{};
    app_->post_and_wait([&] { out = longest_; });
    return out;
  }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<StallMeter*>(data);
    const auto now = std::chrono::steady_clock::now();
    self->longest_ = std::max(self->longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last_));
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  std::shared_ptr<platform::GtkApp> app_;
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds longest_{};
};

TEST_F(GtkShell, AHugeMessageIsRefusedBeforeTheProgramCopiesIt) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    wait_for_bridge("consent");
    reset_peak_memory();
    const long before = peak_memory_kb();
    StallMeter stall(app_);
    auto huge = eval("consent",
                     "try { await window.ombrix.invoke('consent_payload', {token: 'a'.repeat(256 * 1024 * 1024)});"
                     "  return 'answered'; } catch (e) { return String(e).slice(0, 64); }",
                     // the page builds 256 MB first: slow on a loaded machine
                     std::chrono::seconds(120));
    const long grown_mb = (peak_memory_kb() - before) / 1024;
    const auto stalled = stall.longest();
    ASSERT_TRUE(huge) << huge.error();
    EXPECT_TRUE(huge.value().get<std::string>().starts_with("bridge message too large")) << huge.value();
    std::cout << "a 256 MB message: this process's peak memory grew by " << grown_mb
              << " MB, its main loop stalled at most " << stalled.count() << " ms\n";
    EXPECT_LT(grown_mb, 64) << "the message was copied into the program";
  });
}

// Messages under the limit as the page sends them that grow on their way: numbers the bridge
// writes anew at five times their length, and text of three UTF-8 bytes a character. Each is
// refused before this process holds it.
TEST_F(GtkShell, MessagesThatGrowOnTheirWayAreRefusedBeforeTheProgramGetsThem) {
  struct Shape {
    const char* name;
    const char* body;  // a script expression: the message's JSON text
  };
  const Shape shapes[] = {
      {"4 MiB of 1e20", "'{\"cmd\":\"consent_payload\",\"args\":{\"token\":\"t\",\"n\":[' + '1e20,'.repeat(838000) + '1]}}'"},
      {"4 Mi CJK characters", "'{\"cmd\":\"consent_payload\",\"args\":{\"token\":\"' + '\u4e2d'.repeat(4 * 1024 * 1024 - 256) + '\"}}'"},
  };
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    wait_for_bridge("consent");
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      reset_peak_memory();
      const long before = peak_memory_kb();
      // Handed to the bridge's world as the page's side would, without the page's own writing.
      auto answer = eval("consent", std::string("const body = ") + shape.body + ";" +
                                        "return await new Promise((resolve) => {"
                                        "  document.addEventListener('ombrix-bridge-reply', function seen(e) {"
                                        "    const m = JSON.parse(e.detail);"
                                        "    if (m.id !== 'g1') return;"
                                        "    document.removeEventListener('ombrix-bridge-reply', seen, true);"
                                        "    resolve(m.reply.ok ? 'answered' : String(m.reply.error));"
                                        "  }, true);"
                                        "  document.dispatchEvent(new CustomEvent('ombrix-bridge-call', {detail: 'g1:' + body}));"
                                        "});");
      const long grown_mb = (peak_memory_kb() - before) / 1024;
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer.value().get<std::string>().starts_with("bridge message too large")) << answer.value();
      EXPECT_LT(grown_mb, 10) << "the message reached the program";
    }
  });
}

TEST_F(GtkShell, LocalPagesLoadOnlyAsTheTopFrameOfTheirOwnWindows) {
  testing::TestService service;
  service.on("GET", "/dashboard", [](const testing::Received&) {
    testing::Reply r;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><p id=dashboard>remote</p>";
    return r;
  });
  // Loosened for the test so that the page's policy lets the frames through to the window's own
  // rules.
  local_page_csp_ = "default-src 'self' 'unsafe-inline'; frame-src 'self' ombrixzalo: ombrixapp:";
  testing::StderrLog log;
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(wait_for_script("main", "return !!document.getElementById('dashboard');", kPageLoadLimit));
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    wait_for_bridge("consent");
    // The main window's frames reach the page's scheme and are refused there; a local window's
    // are refused before they leave its own scheme, or else there.
    const std::string elsewhere = "window: consent: navigation away from its own scheme refused";
    const struct {
      std::string window;
      std::string frame;
      std::vector<std::string> refusals;
    } cases[] = {
        {"main", "ombrixapp://localhost/", {"app: ombrixapp page refused outside its own window"}},
        {"main", "ombrixconsent://localhost/", {"app: ombrixconsent page refused outside its own window"}},
        {"main", "ombrixzalo://localhost/", {"app: ombrixzalo page refused outside its own window"}},
        {"consent", "ombrixzalo://localhost/", {elsewhere, "app: ombrixzalo page refused outside its own window"}},
        {"consent", "ombrixapp://localhost/", {elsewhere, "app: ombrixapp page refused outside its own window"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.window + " framing " + c.frame);
      const std::size_t mark = log.mark();
      auto framed = eval(c.window, "const f = document.createElement('iframe'); f.src = '" + c.frame +
                                       "'; document.body.appendChild(f); return true;");
      ASSERT_TRUE(framed) << framed.error();
      EXPECT_TRUE(wait_until([&] {
        const std::string seen = log.since(mark);
        for (const auto& r : c.refusals)
          if (seen.find(r) != std::string::npos) return true;
        return false;
      }, kPageLoadLimit)) << log.since(mark);
    }
    EXPECT_EQ(on_main<std::vector<std::string>>([&] { return app_->window_labels(); }),
              (std::vector<std::string>{"consent", "main"}));
  });
}

TEST_F(GtkShell, EventsReachOnlyPagesThatListen) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    ASSERT_TRUE(open_local("zalo-login", "ombrixzalo://localhost/"));
    ASSERT_TRUE(open_local("consent", "ombrixconsent://localhost/"));
    wait_for_bridge("zalo-login");
    wait_for_bridge("consent");
    auto listening = eval("zalo-login",
                          "window.got = []; await window.ombrix.listen('zalo:qr', e => window.got.push(e.payload));"
                          "return true;");
    ASSERT_TRUE(listening) << listening.error();
    app_->emit("zalo:qr", {{"qr", "data:image/png;base64,AAAA"}});
    app_->emit("zalo:status", "watching");
    bool got = false;
    for (int i = 0; i < 200 && !got; ++i) {
      auto r = eval("zalo-login", "return window.got;");
      got = r && r.value().size() == 1;
      if (!got) std::this_thread::sleep_for(20ms);
    }
    auto r = eval("zalo-login", "return window.got;");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), nlohmann::json::array({{{"qr", "data:image/png;base64,AAAA"}}}));
    auto other = eval("consent", "return window.got === undefined;");
    ASSERT_TRUE(other);
    EXPECT_EQ(other.value(), true);
  });
}

TEST_F(GtkShell, TheDashboardIsRefusedByTheGate) {
  // The hosted dashboard, served over HTTPS by the test service.
  testing::TestService service;
  service.on("GET", "/dashboard", [](const testing::Received&) {
    testing::Reply r;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><p>remote</p>";
    return r;
  });
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    EXPECT_TRUE(wait_until([&] { return app_->window_url("main") == std::optional<std::string>(service.url("/dashboard")); }));
    EXPECT_EQ(invoke_from("main", "zalo_is_enabled", nlohmann::json::object()),
              nlohmann::json({{"err", "Command zalo_is_enabled not allowed by ACL"}}));
    EXPECT_EQ(invoke_from("main", "plugin:event|listen", {{"event", "zalo:qr"}}),
              nlohmann::json({{"err", "Command plugin:event|listen not allowed by ACL"}}));
  });
}

TEST_F(GtkShell, CookiesOfTheWebContextAreReadForAUrl) {
  // The dashboard sets the session cookie for a path below it; the main window loads it at setup.
  testing::TestService service;
  service.serve_dashboard("ombrix_rt", "cookie-for-test");
  const std::string origin = service.origin();

  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    std::vector<platform::Cookie> cookies;
    for (int i = 0; i < 500 && cookies.empty(); ++i) {
      auto r = app_->cookies_for_url_blocking(origin + "/api/v1/auth");
      ASSERT_TRUE(r) << r.error();
      cookies = r.value();
      if (cookies.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].name, "ombrix_rt");
    EXPECT_TRUE(cookies[0].value == "cookie-for-test") << "the cookie's value differs";
    // Not sent for other paths.
    auto other = app_->cookies_for_url_blocking(origin + "/other");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other.value().empty());
    // On the main thread the blocking form refuses instead of hanging.
    EXPECT_FALSE(on_main<bool>([&] { return app_->cookies_for_url_blocking(origin).ok(); }));
  });
  // Website data lives in the application's data folder.
  EXPECT_TRUE(fs::exists(root_ + "/data/" + app_id_ + "/webkit"));
}

}  // namespace
}  // namespace ombrix
