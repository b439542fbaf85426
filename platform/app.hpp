#pragma once

#include "menus.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace ombrix::platform {

// The running application as the rest of the program sees it: windows and webviews by label,
// the page bridge, events, dialogs, notifications, the URL opener and the application's folders.
// GtkApp (gtk_app.hpp) is the desktop implementation, FakeApp (fake_app.hpp) the in-memory one.
//
// Threads: post(), post_and_wait(), emit(), notify(), the dialog calls, open_url(), quit() and
// the folder getters may be called from any thread. Every other call is for the main thread only
// and fails with "not on the main thread" elsewhere; post the work instead.

// ---- windows -------------------------------------------------------------------------------

// A download that the webview wants to start: its URL and the destination it proposes.
struct DownloadRequest {
  std::string url;
  std::string proposed_path;  // may be empty, and need not be valid UTF-8
};

// What a window may be told to do with its webview; every hook runs on the main thread.
struct WindowHooks {
  // A navigation of the top frame that the window's navigation guard refused (see
  // WindowOptions::navigation_guard): decides what happens instead, such as handing the address
  // to the system. It is called for nothing else; a frame's navigation never reaches it. Returns
  // whether the address may load (never, for an address the guard refused).
  std::function<bool(const std::string& url)> navigation;
  // A page asks for a new window (a link with a target, window.open). No new window is ever
  // created; the hook decides what happens instead.
  std::function<void(const std::string& url)> new_window;
  // A download asks for its destination: call `answer` once (at once or later, on the main
  // thread) with the path to save to, or nothing to refuse the download.
  std::function<void(const DownloadRequest&, std::function<void(std::optional<std::string>)> answer)>
      download_requested;
  // A download ended; `failed` tells how.
  std::function<void(const std::string& url, bool failed)> download_finished;
};

struct WindowOptions {
  std::string label;
  std::string url;  // loaded at creation
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;          // a hidden window is created and left hidden
  bool focus = true;            // take the focus when shown
  bool centered = false;
  bool always_on_top = false;
  bool resizable = true;
  bool minimizable = true;      // both off make it a dialog-type window (no such buttons)
  bool maximizable = true;
  std::optional<std::string> user_agent;  // the engine's own when absent
  // Scripts run at document start in the top frame, before the page's own scripts (after the
  // bridge script).
  std::vector<std::string> init_scripts;
  // Restore the saved size, position and maximised state (see save_window_state).
  bool restore_state = false;
  // Guards the top frame: each of its navigations (links, scripts, forms, refreshes, redirects,
  // loads asked for here) is judged on the address being loaded, with this text as the guard's
  // data (web_guard.hpp), before any request for it leaves; a refused one is cancelled, the page
  // stays as it was, and hooks.navigation gets the address. A redirect the engine refuses by
  // itself (data:, about:, ftp:, file:) never shows an error page: the page stays, or comes back.
  // Creating a guarded window fails when the guard's file is missing. The window loads its
  // address only once the guard in the web process has said that it runs.
  std::optional<std::string> navigation_guard;
  // For a guarded window: called once on the main thread, with true once the guard runs (before
  // the address loads; answering false keeps it from loading), or with false when it has not said
  // so within kGuardReadyLimit (the address never loads; the guard's file is there but could not
  // be loaded).
  std::function<bool(bool running)> on_guard;
  // The window shows the application menu bar (App::app_menus()).
  bool menu_bar = false;
  WindowHooks hooks;
};

// Window events passed to the application's window-event handler and the window's own handler.
enum class WindowEvent { CloseRequested, Destroyed };

// ---- page bridge ---------------------------------------------------------------------------

// One call of window.ombrix.invoke(command, args) from a page. The window label and the page URL
// come from the webview that received the message, never from the message.
struct Invocation {
  std::string command;
  nlohmann::json args;  // always an object
  std::string window_label;
  std::string page_url;
};

// An answer given later: call it once, from any thread, with the value or the rejection text;
// the page gets it through the main thread. Further calls are ignored, and when every copy is
// dropped unanswered the page gets the rejection "no answer".
using LaterAnswer = std::function<void(Result<nlohmann::json>)>;

// The answer to one invocation: resolve with a JSON value or reject with a text. Exactly one of
// them counts; later calls are ignored. Main thread only.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string message) = 0;
  // Hands the answer over to be given later (by a worker), so that a command never blocks the
  // main thread; the responder itself answers nothing afterwards. Main thread only.
  virtual LaterAnswer later() = 0;
};

// The application's command handler: answers through the responder and returns true for a
// command it knows, false (answering nothing) for one it does not.
using CommandHandler = std::function<bool(const Invocation&, Responder&)>;
// The access gate, asked before anything is dispatched: "plugin:event|listen" for the bridge's
// own commands, the bare name for application commands. An error is the page's rejection text.
using AccessGate =
    std::function<Status(std::string_view key, std::string_view window_label, std::string_view page_url)>;

// ---- custom URI schemes --------------------------------------------------------------------

struct SchemeRequest {
  std::string url;
  std::string method;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// create_window's error when a guarded window is asked for and the web process extension that
// guards it is not installed: the installation is incomplete.
inline constexpr std::string_view kMissingWebExtension = "the navigation guard's web process extension is missing";

// How long a guarded window waits for its guard to say that it runs: the start of a web process
// on a loaded machine, with room to spare.
inline constexpr std::chrono::seconds kGuardReadyLimit{10};

// ---- dialogs -------------------------------------------------------------------------------

enum class DialogLevel { Info, Warning };
enum class DialogButtons { Ok, OkCustom, OkCancelCustom, YesNo };

struct MessageDialog {
  std::string title;
  std::string text;
  DialogLevel level = DialogLevel::Info;
  DialogButtons buttons = DialogButtons::Ok;
  // OkCustom: the one label in `ok_label`. OkCancelCustom: `ok_label` accepts, `cancel_label`
  // refuses.
  std::string ok_label;
  std::string cancel_label;
  // A question whose yes allows something: the text sits in a bounded box that scrolls (also by
  // keyboard), and the buttons and keys do nothing until the dialog has been active for a second,
  // again after each time it lost focus; a key held since before does not count.
  bool deliberate = false;
};

// Yes: OK, the custom accept button or Yes. No: No, the cancel button, or the dialog closed.
enum class DialogAnswer { Yes, No };

struct SaveFileDialog {
  std::string title;           // may be empty
  std::string file_name;       // proposed name
  std::string start_folder;    // may be empty
};

// ---- cookies -------------------------------------------------------------------------------

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

// ---- the application -----------------------------------------------------------------------

class App {
 public:
  virtual ~App() = default;

  // Runs `fn` on the main thread, in posting order.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits for it; inline when called on the main thread. An
  // exception from `fn` reaches the caller. Do not call it holding a lock that the main thread
  // may take.
  void post_and_wait(std::function<void()> fn);
  virtual bool on_main_thread() const = 0;

  // Windows, by label. create_window fails when the label is taken or the window cannot be built.
  virtual Status create_window(WindowOptions options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  // Asks the window to close: the close passes through the window-event handlers.
  virtual Status close_window(std::string_view label) = 0;
  virtual Status navigate(std::string_view label, std::string_view url) = 0;
  // The URL of the window's page; nothing when there is no such window.
  virtual std::optional<std::string> window_url(std::string_view label) const = 0;
  virtual std::optional<bool> window_visible(std::string_view label) const = 0;
  // Handler for `label` only, called before the application's handler; returning true prevents
  // the default course (closing). Set by whoever builds the window.
  virtual Status set_window_event_handler(std::string_view label,
                                          std::function<bool(WindowEvent)> handler) = 0;

  // The application's handler for every window's events: returning true prevents the default.
  virtual void set_app_window_event_handler(
      std::function<bool(std::string_view label, WindowEvent)> handler) = 0;

  // Window-state persistence (size, position, maximised; never visibility).
  virtual Status save_window_state(std::string_view label) = 0;

  // The page bridge.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_access_gate(AccessGate gate) = 0;
  // Sends an event with its payload to every page that listens to it, and to native listeners.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  // A native listener for an event (main thread; runs on the main thread).
  virtual void listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) = 0;

  // Custom URI schemes; registered before the first window exists.
  virtual void register_scheme(std::string_view scheme, SchemeHandler handler) = 0;

  // Cookies that the shared web context holds for `url`; the callback runs on the main thread.
  virtual void cookies_for_url(std::string_view url,
                               std::function<void(Result<std::vector<Cookie>>)> done) = 0;
  // The same for a thread other than the main thread: waits for the answer. Fails on the main
  // thread.
  Result<std::vector<Cookie>> cookies_for_url_blocking(std::string_view url);

  // Dialogs; `done` runs on the main thread. No nested main loop: the call returns at once.
  virtual void message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> done) = 0;
  virtual void save_file_dialog(SaveFileDialog dialog,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual void pick_folder_dialog(std::string title,
                                  std::function<void(std::optional<std::string>)> done) = 0;
  // Waiting forms for threads other than the main thread (they fail over to No / nothing when
  // called on the main thread, after logging).
  DialogAnswer message_dialog_blocking(MessageDialog dialog);
  std::optional<std::string> pick_folder_blocking(std::string title);
  std::optional<std::string> save_file_blocking(SaveFileDialog dialog);

  // A desktop notification; title and body are plain text.
  virtual Status notify(std::string_view title, std::string_view body) = 0;
  // Opens a URL with the desktop's default handler.
  virtual Status open_url(std::string_view url) = 0;

  // The process's own arguments, the executable path first.
  virtual std::vector<std::string> args() const = 0;
  // The `ombrix://` URLs among the process's arguments (the deep-link launch URLs).
  std::vector<std::string> launch_urls() const;

  // Start at login.
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status enable_autostart() = 0;

  // $XDG_DATA_HOME/<app id> and $XDG_CONFIG_HOME/<app id>; created on first use.
  virtual std::string data_dir() const = 0;
  virtual std::string config_dir() const = 0;

  // Ends the event loop and the process with `code`, after the application's quitting step when it
  // has one.
  virtual void quit(int code = 0) = 0;

  // The status-bar item and the application menu bar (main thread only, as their calls).
  virtual StatusItems& status_items() = 0;
  virtual AppMenus& app_menus() = 0;

  // Managed state: one shared value per type, kept as long as the application; a second
  // manage() of a type replaces the first. Any thread.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // The managed value of type T; null when none was registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace ombrix::platform
