#pragma once

// An application handle for real-window tests: everything goes to the real application except
// the URL opener, which records, and the save panel, which answers from a script.

#include "app.hpp"

#include <deque>
#include <mutex>

namespace ombrix::testing {

class RecordingApp : public platform::App {
 public:
  explicit RecordingApp(platform::AppHandle real) : real_(std::move(real)) {}

  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<platform::SaveFileDialog> save_panels() const {
    std::lock_guard lock(mutex_);
    return save_panels_;
  }
  // The next save panel answers with `path` (nothing: cancelled); unscripted panels cancel.
  void script_save_answer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    save_answers_.push_back(std::move(path));
  }

  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return {};
  }
  void save_file_dialog(platform::SaveFileDialog dialog, std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex_);
      save_panels_.push_back(dialog);
      if (!save_answers_.empty()) {
        answer = save_answers_.front();
        save_answers_.pop_front();
      }
    }
    // Answered later on the main thread, as a real panel would be.
    real_->post([done = std::move(done), answer] { done(answer); });
  }

  void post(std::function<void()> fn) override { real_->post(std::move(fn)); }
  bool on_main_thread() const override { return real_->on_main_thread(); }
  Status create_window(platform::WindowOptions options) override { return real_->create_window(std::move(options)); }
  bool has_window(std::string_view label) const override { return real_->has_window(label); }
  std::vector<std::string> window_labels() const override { return real_->window_labels(); }
  Status show_window(std::string_view label) override { return real_->show_window(label); }
  Status hide_window(std::string_view label) override { return real_->hide_window(label); }
  Status unminimize_window(std::string_view label) override { return real_->unminimize_window(label); }
  Status focus_window(std::string_view label) override { return real_->focus_window(label); }
  Status close_window(std::string_view label) override { return real_->close_window(label); }
  platform::StatusItems& status_items() override { return real_->status_items(); }
  platform::AppMenus& app_menus() override { return real_->app_menus(); }
  Status navigate(std::string_view label, std::string_view url) override { return real_->navigate(label, url); }
  std::optional<std::string> window_url(std::string_view label) const override { return real_->window_url(label); }
  std::optional<bool> window_visible(std::string_view label) const override { return real_->window_visible(label); }
  Status set_window_event_handler(std::string_view label, std::function<bool(platform::WindowEvent)> handler) override {
    return real_->set_window_event_handler(label, std::move(handler));
  }
  void set_app_window_event_handler(std::function<bool(std::string_view, platform::WindowEvent)> handler) override {
    real_->set_app_window_event_handler(std::move(handler));
  }
  Status save_window_state(std::string_view label) override { return real_->save_window_state(label); }
  void set_command_handler(platform::CommandHandler handler) override { real_->set_command_handler(std::move(handler)); }
  void set_access_gate(platform::AccessGate gate) override { real_->set_access_gate(std::move(gate)); }
  void emit(std::string_view event, nlohmann::json payload) override { real_->emit(event, std::move(payload)); }
  void listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) override {
    real_->listen(event, std::move(handler));
  }
  void register_scheme(std::string_view scheme, platform::SchemeHandler handler) override {
    real_->register_scheme(scheme, std::move(handler));
  }
  void cookies_for_url(std::string_view url,
                       std::function<void(Result<std::vector<platform::Cookie>>)> done) override {
    real_->cookies_for_url(url, std::move(done));
  }
  void message_dialog(platform::MessageDialog dialog, std::function<void(platform::DialogAnswer)> done) override {
    real_->message_dialog(std::move(dialog), std::move(done));
  }
  void pick_folder_dialog(std::string title, std::function<void(std::optional<std::string>)> done) override {
    real_->pick_folder_dialog(std::move(title), std::move(done));
  }
  Status notify(std::string_view title, std::string_view body) override { return real_->notify(title, body); }
  std::vector<std::string> args() const override { return real_->args(); }
  Result<bool> autostart_enabled() override { return real_->autostart_enabled(); }
  Status enable_autostart() override { return real_->enable_autostart(); }
  std::string data_dir() const override { return real_->data_dir(); }
  std::string config_dir() const override { return real_->config_dir(); }
  void quit(int code) override { real_->quit(code); }

 private:
  platform::AppHandle real_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<platform::SaveFileDialog> save_panels_;
  std::deque<std::optional<std::string>> save_answers_;
};

}  // namespace ombrix::testing
