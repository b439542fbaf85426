#pragma once

#include "app.hpp"
#include "gtk_app.hpp"
#include "pushclient.hpp"
#include "app_context.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// Starts the program: builds the application context, then runs the event loop on the main
// thread until the user quits. Never returns.
[[noreturn]] void run(int argc, char** argv);

// Runs `builder` once on a start-up thread with an 8 MiB stack and waits for it. When the builder
// fails, one line goes to standard error and the process ends with status 101 (running out of
// memory aborts instead); when the thread cannot be created the program stops with
// "unable to create thread with 8MiB stack".
config::AppContext build_context_on_startup_thread(
    config::EmbeddedPages pages,
    const std::function<config::AppContext(config::EmbeddedPages)>& builder = config::build_context);

// The same build, started later and waited for later: run() starts it once the main window is on
// its way (the context's first URL opens the HTTP library, and loading it would hold the toolkit
// back) and goes on meanwhile. start() starts the thread once, with `on_built` to run on it when
// the build has ended (with or without a context); context() starts it without one when that has
// not happened yet, then waits for it, with the same ends on failure. Only the thread that made
// the object calls start() and context(); the destructor waits for a thread that was started.
//
// Threads: the start-up thread runs the builder alone, then `on_built`, and touches nothing else
// of this object until it ends; context() joins it (no lock held) before reading the result.
class ContextBuild {
 public:
  explicit ContextBuild(config::EmbeddedPages pages,
                        std::function<config::AppContext(config::EmbeddedPages)> builder = config::build_context);
  ~ContextBuild();
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;

  void start(std::function<void()> on_built = {});
  bool started() const { return started_; }
  config::AppContext& context();

 private:
  struct Job;
  std::unique_ptr<Job> job_;
  bool started_ = false;
  bool joined_ = false;
};

inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

// ---- native commands ---------------------------------------------------------------------

// The window that a page invoked a native command from.
struct CallingWindow {
  platform::AppHandle app;
  std::string label;
};

// One native command: it receives the calling window and its page arguments (all strings) in the
// order of `args`, and answers a JSON value or an error text.
using NativeCommand =
    std::function<Result<nlohmann::json>(const CallingWindow& window, const std::vector<std::string>& args)>;

// A native command that answers later: it returns at once and gives the answer once, from any
// thread (work that waits must never block the main thread).
using LaterCommand = std::function<void(const CallingWindow& window, const std::vector<std::string>& args,
                                        platform::LaterAnswer answer)>;

struct CommandRow {
  std::string name;
  std::vector<std::string> args;  // page argument keys, in order
  std::string window;             // the label the command itself requires
  NativeCommand run;              // empty while the command is not built
  LaterCommand run_later;         // used instead of `run` when set
};

// The twelve commands, in table order.
const std::vector<CommandRow>& command_table();

// The application's command handler: false for a name outside the table (exact comparison);
// otherwise reads the arguments ("command {} missing required key {}", "invalid args `{}` for
// command `{}`: {}") and answers with the command's value or error text.
bool handle_command(const platform::AppHandle& app, const platform::Invocation& call, platform::Responder& responder);

// The access gate over the application's access authority: the bridge's event commands by their
// grants, the table's commands for local pages only.
platform::AccessGate make_access_gate(const config::AccessAuthority& authority);

// ---- page schemes ------------------------------------------------------------------------

// Every request of "ombrixconsent" / "ombrixzalo" gets status 200, one "Content-Type" header
// "text/html; charset=utf-8" and the plain page, whatever its path, query or method.
platform::SchemeResponse serve_consent_page(const platform::SchemeRequest& request);
platform::SchemeResponse serve_zalo_page(const platform::SchemeRequest& request);
// The built-in local origin: the embedded pages (404 for a path that names none).
platform::SchemeResponse serve_local_page(const config::EmbeddedPages& pages, const platform::SchemeRequest& request);

// ---- start-up and lifecycle ----------------------------------------------------------------

inline constexpr std::string_view kAutostartArg = "--autostart";
// True when any argument (the executable path included) is exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);

// Switches start at login on at the first start, remembered by the keychain item
// `autostart_initialized`.
void init_autostart(platform::App& app);

// The main webview's user agent, ending in "OmbrixPA-Desktop/<version>".
std::string main_user_agent(const SemVer& version);
// The main window as the setup step builds it (hidden; restored size and position).
platform::WindowOptions main_window_options(const std::string& dashboard_url, const std::string& user_agent);

// The application's window-event handler: the close request of `main` hides it and saves its
// state (true: the close is prevented); everything else takes its default course.
bool handle_window_event(platform::App& app, std::string_view label, platform::WindowEvent event);

using DeepLinkOpener = std::function<void(const platform::AppHandle& app, const std::string& url)>;
// A second launch: the first argument that begins with "ombrix://" goes to `open_link`, else the
// main window is shown. The working folder is not used.
void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args,
                          const DeepLinkOpener& open_link);

// Installs the schemes, the access gate, the command handler and the window-event handler.
void install_shell(const platform::AppHandle& app, const config::AppContext& context);
// The same before the context exists: the local pages and the gate ask `context` (main thread) on
// their first use and keep its answer, which must outlive the application's run.
void install_shell(const platform::AppHandle& app, std::function<const config::AppContext&()> context);

// An installation without the main window's web process extension: a dialog says so and asks
// for the program to be installed again; once it is answered the program ends with
// kBrokenInstallStatus.
inline constexpr std::string_view kBrokenInstallText =
    "Bản cài đặt OmbrixPA chưa đầy đủ nên không mở được cửa sổ chính. Hãy cài đặt lại OmbrixPA rồi mở lại.";
inline constexpr int kBrokenInstallStatus = 1;
void show_broken_install(const platform::AppHandle& app);

// The first part of setup: builds the main window on the service's dashboard with the package's
// user agent, and shows and focuses it unless the launch was at login. Needs no context, and
// nothing it runs opens the HTTP library. `then` runs once on the main thread: with true once the
// window's navigation guard runs (the dashboard loads after it) or when no main window could be
// made for a passing reason; with false when the installation is incomplete (the guard's file is
// missing or did not load): then show_broken_install's dialog is up and nothing else may start.
// `then` answers whether the dashboard may load.
void open_main_window(const platform::AppHandle& app, std::function<bool(bool running)> then);
// The rest of setup, once the window has gone to the display: autostart, deep links, workspace,
// status item and menus, the service threads, the Zalo watch.
void setup_after_window(const platform::AppHandle& app, const config::AppContext& context);

// The setup step, run once on the main thread when the event loop is ready: open_main_window,
// then setup_after_window once the guard runs, so that the window goes to the display first; then
// `after`. When the installation is incomplete it starts nothing else (`after` still runs).
void setup(const platform::AppHandle& app, const config::AppContext& context, std::function<void()> after = {});

// The program's end, on a worker thread while the event loop still runs: no new work starts,
// every consent card answers deny, running shell commands, the computer-use driver and the Zalo watch (its bridge and outbox drain)
// are ended, and the work in progress (a directive's run and report) is waited for, at most
// `ceiling`. True when no work was left. Once only: afterwards no directive runs in this process.
bool end_for_quit(std::chrono::milliseconds ceiling);
inline constexpr std::chrono::milliseconds kQuitCeiling{10000};
// How long the quit stays with no work in progress before it ends, so that a directive the stream
// already holds still gets its report.
inline constexpr std::chrono::milliseconds kQuitQuiet{750};

// What the single-instance service calls: setup (then `after_setup`) at the first instance's own
// launch, the hand-off at a second launch, show_main when the desktop re-activates the program.
// run() adds end_for_quit as the quitting step (it closes process-wide gates for good).
platform::GtkApp::Launch shell_launch(const platform::AppHandle& app, const config::AppContext& context,
                                      std::function<void()> after_setup = {});
// The program's own launch: the shell is installed and the main window shown before the context
// exists; once the window has gone to the display `build` starts (a page that needs the context
// sooner builds it then), and once it has ended its context completes setup: the updater's
// builder for `executable`, then setup_after_window. `build` outlives the run.
platform::GtkApp::Launch program_launch(const platform::AppHandle& app, ContextBuild& build,
                                        Result<std::string> executable);

}  // namespace ombrix
