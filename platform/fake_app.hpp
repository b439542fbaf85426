#pragma once

#include "app.hpp"
#include "bridge.hpp"
#include "fake_menus.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ombrix::platform {

// In-memory application for tests. The thread that creates it is its main thread; posted work
// waits in a queue until that thread calls pump(). Windows are records; dialogs answer from
// scripts; notifications, opened URLs, events and saved window states are recorded. Failures
// can be switched on per service.
class FakeApp : public App, public std::enable_shared_from_this<FakeApp> {
 public:
  struct Window {
    WindowOptions options;
    std::string url;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::vector<std::string> calls;  // "show", "hide", "unminimize", "focus", "navigate <url>", ...
    std::function<bool(WindowEvent)> handler;
    Subscriptions subscriptions;
  };
  struct ShownDialog {
    enum class Kind { Message, SaveFile, PickFolder } kind;
    MessageDialog message;
    SaveFileDialog save;
    std::string title;  // pick-folder title
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  explicit FakeApp(std::vector<std::string> args = {"ombrix-desktop"});

  // Runs posted work on the calling (main) thread until the queue is empty; returns how many.
  int pump();
  // pump() until `done` holds or `timeout` passes; true when it held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The end of the event loop: queued work is let go without running and later posts are dropped.
  // Posted work often holds the application (a handle in its closure), so a test that lets an
  // application go while work may still be queued ends its loop first.
  void end_loop();

  // App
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
  std::vector<std::string> args() const override { return args_; }
  Result<bool> autostart_enabled() override;
  Status enable_autostart() override;
  std::string data_dir() const override { return data_dir_; }
  std::string config_dir() const override { return config_dir_; }
  void quit(int code) override;
  StatusItems& status_items() override { return status_items_; }
  AppMenus& app_menus() override { return app_menus_; }

  // ---- test controls (main thread unless noted) ----
  // A page of window `label` showing `page_url` posts {"cmd", "args"}; the answer as the page
  // would see it: the value, or the rejection text.
  // A command that answers later is waited for (pumping the queue) up to the limit.
  Result<nlohmann::json> invoke(std::string_view label, std::string_view page_url, std::string_view command,
                                nlohmann::json args = nlohmann::json::object());
  void set_later_answer_limit(std::chrono::milliseconds limit) { later_answer_limit_ = limit; }
  // The user clicks the window's close button.
  void user_close(std::string_view label);
  Window* window(std::string_view label);
  // A scheme request as the webview would make it.
  std::optional<SchemeResponse> request_scheme(std::string_view url, std::string_view method = "GET");

  // Scripted dialog answers, used in order; unscripted dialogs answer No / nothing. Any thread.
  void script_message_answer(DialogAnswer answer);
  void script_path_answer(std::optional<std::string> path);  // save-file and pick-folder
  // Dialogs shown so far, and the window of the answer: answers are delivered by pump().
  std::vector<ShownDialog> dialogs() const;

  void set_cookies(std::vector<Cookie> cookies) { cookies_ = std::move(cookies); }
  void fail_cookies(std::string error) { cookie_error_ = std::move(error); }

  std::vector<Notification> notifications() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::pair<std::string, nlohmann::json>> emitted() const;
  // Events delivered to pages: label, event, payload.
  struct Delivered {
    std::string label;
    std::string event;
    nlohmann::json payload;
  };
  std::vector<Delivered> delivered() const;
  std::vector<std::string> saved_window_states() const;
  std::optional<int> quit_code() const;
  FakeStatusItems& fake_status_items() { return status_items_; }
  FakeAppMenus& fake_app_menus() { return app_menus_; }

  // Failure switches (any thread): the text becomes the service's error; empty switches off.
  void fail_create_window(std::string error);
  // A guarded window's guard never says that it runs (its on_guard gets false); otherwise it
  // gets true from the event loop once the window is made.
  void fail_guard();
  void fail_window_ops(std::string error);  // show, hide, unminimize, focus, navigate
  void fail_notify(std::string error);
  void fail_open_url(std::string error);
  void fail_save_state(std::string error);
  // Start at login: its current state and failures of the query and the switch.
  void set_autostart(bool on) { autostart_on_ = on; }
  bool autostart_on() const { return autostart_on_; }
  void fail_autostart_query(std::string error) { autostart_query_error_ = std::move(error); }
  void fail_autostart_enable(std::string error) { autostart_enable_error_ = std::move(error); }
  int autostart_enable_calls() const { return autostart_enable_calls_; }

  void set_dirs(std::string data_dir, std::string config_dir) {
    data_dir_ = std::move(data_dir);
    config_dir_ = std::move(config_dir);
  }

 private:
  Status check_main() const;
  Status window_op(std::string_view label, const char* name, const std::function<void(Window&)>& op);
  void finish_close(const std::string& label);

  std::thread::id main_;
  std::vector<std::string> args_;
  mutable std::mutex mutex_;  // guards the queue, the scripts, the records and the switches
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
  std::map<std::string, Window, std::less<>> windows_;
  std::function<bool(std::string_view, WindowEvent)> app_handler_;
  CommandHandler command_handler_;
  AccessGate gate_;
  std::map<std::string, std::vector<std::function<void(const nlohmann::json&)>>, std::less<>> native_listeners_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  std::vector<Cookie> cookies_;
  std::string cookie_error_;
  std::deque<DialogAnswer> message_answers_;
  std::deque<std::optional<std::string>> path_answers_;
  std::vector<ShownDialog> dialogs_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, nlohmann::json>> emitted_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> saved_states_;
  std::optional<int> quit_code_;
  std::string create_error_, window_error_, notify_error_, open_error_, save_error_;
  bool guard_fails_ = false;
  bool autostart_on_ = false;
  std::string autostart_query_error_, autostart_enable_error_;
  int autostart_enable_calls_ = 0;
  std::chrono::milliseconds later_answer_limit_{std::chrono::seconds(20)};
  std::string data_dir_ = "/nonexistent/data";
  std::string config_dir_ = "/nonexistent/config";
  FakeStatusItems status_items_{[this] { return on_main_thread(); }};
  FakeAppMenus app_menus_{[this] { return on_main_thread(); }};
};

}  // namespace ombrix::platform
