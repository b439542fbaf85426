#pragma once

#include "app.hpp"

#include <memory>

struct _GApplication;

namespace ombrix::platform {

// The desktop application: GtkApplication (single instance over the session bus), GTK windows
// each holding one WebKit webview, one persistent WebKitWebContext (website data and cookies
// under the data folder), libnotify, GTK dialogs and the XDG autostart entry.
class GtkApp : public App {
 public:
  struct Options {
    std::string app_id;    // also names the data and configuration folders
    std::string app_name;  // notifications, autostart entry
    std::vector<std::string> args;
    // The schemes whose pages are local: they get the strict content-security policy and may
    // only navigate within their own scheme.
    std::vector<std::string> local_schemes;
    // The folder of the web process extension that guarded windows need (web_guard.hpp); empty
    // means "webext" beside the program.
    std::string web_extension_dir;
    // Tests loosen the local pages' content-security policy with it; empty means the strict one.
    std::string local_page_csp;
    // Overrides of the folders (tests); empty means the XDG defaults.
    std::string data_dir;
    std::string config_dir;
    std::string autostart_dir;
    // SIGTERM, SIGINT and SIGHUP quit through the event loop as quit(0) does (while run() runs).
    bool quit_on_signals = false;
  };
  // What the single-instance service calls, on the main thread.
  struct Launch {
    // The first instance's own launch, once, when the event loop is ready.
    std::function<void()> setup;
    // A second launch's arguments (executable first) and working folder; the second process
    // has ended or is ending.
    std::function<void(std::vector<std::string> args, std::string cwd)> second_launch;
    // The desktop asks the running program to come forward (D-Bus activation).
    std::function<void()> reopen;
    // Runs once, on a thread of its own, when the application is asked to quit; the event loop
    // keeps running meanwhile (what it ends may wait for the main thread) and stops once it
    // returns. Later quit requests while it runs change nothing.
    std::function<void()> quitting;
  };

  static std::shared_ptr<GtkApp> create(Options options);
  ~GtkApp() override;

  // Runs the single-instance service and the event loop on the calling (main) thread: in the
  // first instance until quit(); in a second instance it hands the arguments over and returns
  // at once. Returns the exit status; a process that could not become either (an invalid
  // application id, no session bus) returns non-zero without having run setup.
  int run(Launch launch);
  // Whether this process turned out to be the first instance (its own launch ran setup).
  bool is_primary() const;
  // The GApplication behind the single-instance service (null before run()); main thread only.
  _GApplication* gapplication() const;

  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  Status create_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status navigate(std::string_view label, std::string_view url) override;
  std::optional<std::string> window_url(std::string_view label) const override;
  std::optional<bool> window_visible(std::string_view label) const override;
  Status set_window_event_handler(std::string_view label, std::function<bool(WindowEvent)> handler) override;
  void set_app_window_event_handler(std::function<bool(std::string_view, WindowEvent)> handler) override;
  Status save_window_state(std::string_view label) override;
  void set_command_handler(CommandHandler handler) override;
  void set_access_gate(AccessGate gate) override;
  void emit(std::string_view event, nlohmann::json payload) override;
  void listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) override;
  void register_scheme(std::string_view scheme, SchemeHandler handler) override;
  void cookies_for_url(std::string_view url, std::function<void(Result<std::vector<Cookie>>)> done) override;
  void message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> done) override;
  void save_file_dialog(SaveFileDialog dialog, std::function<void(std::optional<std::string>)> done) override;
  void pick_folder_dialog(std::string title, std::function<void(std::optional<std::string>)> done) override;
  Status notify(std::string_view title, std::string_view body) override;
  Status open_url(std::string_view url) override;
  std::vector<std::string> args() const override;
  Result<bool> autostart_enabled() override;
  Status enable_autostart() override;
  std::string data_dir() const override;
  std::string config_dir() const override;
  void quit(int code) override;
  StatusItems& status_items() override;
  AppMenus& app_menus() override;

  // Ends the web process of the window's page, as a crash would (tests).
  void terminate_web_process_for_tests(std::string_view label);

  // Runs `script` in the window's page (tests drive pages with it); the result as JSON text or
  // the script's error, on the main thread.
  void run_script(std::string_view label, std::string_view script,
                  std::function<void(Result<std::string>)> done);

  struct Impl;

 private:
  explicit GtkApp(Options options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
