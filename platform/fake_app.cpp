#include "fake_app.hpp"

#include <atomic>

namespace ombrix::platform {
namespace {

// Where an answer lands; written on the fake main thread only.
using AnswerSlot = std::optional<Result<nlohmann::json>>;

// A later answer: posts itself to the fake main thread; unanswered, it posts "no answer".
class FakeLater {
 public:
  FakeLater(std::weak_ptr<FakeApp> app, std::shared_ptr<AnswerSlot> slot) : app_(std::move(app)), slot_(std::move(slot)) {}
  ~FakeLater() {
    if (!answered_.exchange(true)) deliver(Error{"no answer"});
  }
  void give(Result<nlohmann::json> answer) {
    if (!answered_.exchange(true)) deliver(std::move(answer));
  }

 private:
  void deliver(Result<nlohmann::json> answer) {
    auto app = app_.lock();
    if (!app) return;
    app->post([slot = slot_, answer = std::move(answer)] {
      if (!*slot) slot->emplace(answer);
    });
  }
  std::weak_ptr<FakeApp> app_;
  std::shared_ptr<AnswerSlot> slot_;
  std::atomic<bool> answered_{false};
};

class CapturingResponder : public Responder {
 public:
  explicit CapturingResponder(std::weak_ptr<FakeApp> app) : app_(std::move(app)) {}
  void resolve(nlohmann::json value) override {
    if (!*answer_ && !deferred_) answer_->emplace(std::move(value));
  }
  void reject(std::string message) override {
    if (!*answer_ && !deferred_) answer_->emplace(Error{std::move(message)});
  }
  LaterAnswer later() override {
    if (*answer_ || deferred_) return [](Result<nlohmann::json>) {};
    deferred_ = true;
    auto pending = std::make_shared<FakeLater>(app_, answer_);
    return [pending](Result<nlohmann::json> answer) { pending->give(std::move(answer)); };
  }
  bool deferred() const { return deferred_; }
  const std::shared_ptr<AnswerSlot>& slot() const { return answer_; }
  Result<nlohmann::json> take() {
    if (!*answer_) return Error{"no answer"};
    return std::move(**answer_);
  }

 private:
  std::weak_ptr<FakeApp> app_;
  std::shared_ptr<AnswerSlot> answer_ = std::make_shared<AnswerSlot>();
  bool deferred_ = false;
};

}  // namespace

FakeApp::FakeApp(std::vector<std::string> args) : main_(std::this_thread::get_id()), args_(std::move(args)) {}

int FakeApp::pump() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(mutex_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

bool FakeApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

void FakeApp::post(std::function<void()> fn) {
  {
    std::lock_guard g(mutex_);
    if (loop_ended_) return;  // `fn` goes outside the lock: its end may post
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void FakeApp::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard g(mutex_);
    loop_ended_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a closure's end may post (and is dropped).
  dropped.clear();
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_; }

Status FakeApp::check_main() const {
  if (!on_main_thread()) return Error{"not on the main thread"};
  return {};
}

Status FakeApp::create_window(WindowOptions options) {
  if (Status s = check_main(); !s) return s;
  {
    std::lock_guard g(mutex_);
    if (!create_error_.empty()) return Error{create_error_};
  }
  if (windows_.count(options.label)) return Error{"a window labelled " + options.label + " already exists"};
  Window w;
  w.url = options.url;
  w.visible = options.visible;
  w.focused = options.visible && options.focus;
  w.options = std::move(options);
  std::string label = w.options.label;
  if (w.options.navigation_guard && w.options.on_guard) {
    bool running = false;
    {
      std::lock_guard g(mutex_);
      running = !guard_fails_;
    }
    post([on_guard = w.options.on_guard, running] { (void)on_guard(running); });
  }
  windows_.emplace(label, std::move(w));
  return {};
}

bool FakeApp::has_window(std::string_view label) const { return on_main_thread() && windows_.count(label) > 0; }

std::vector<std::string> FakeApp::window_labels() const {
  std::vector<std::string> out;
  if (!on_main_thread()) return out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Status FakeApp::window_op(std::string_view label, const char* name, const std::function<void(Window&)>& op) {
  if (Status s = check_main(); !s) return s;
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error{"window not found: " + std::string(label)};
  {
    std::lock_guard g(mutex_);
    if (!window_error_.empty()) return Error{window_error_};
  }
  it->second.calls.push_back(name);
  op(it->second);
  return {};
}

Status FakeApp::show_window(std::string_view label) {
  return window_op(label, "show", [](Window& w) { w.visible = true; });
}
Status FakeApp::hide_window(std::string_view label) {
  return window_op(label, "hide", [](Window& w) {
    w.visible = false;
    w.focused = false;
  });
}
Status FakeApp::unminimize_window(std::string_view label) {
  return window_op(label, "unminimize", [](Window& w) { w.minimized = false; });
}
Status FakeApp::focus_window(std::string_view label) {
  return window_op(label, "focus", [](Window& w) { w.focused = true; });
}
Status FakeApp::navigate(std::string_view label, std::string_view url) {
  std::string u(url);
  return window_op(label, "navigate", [u](Window& w) {
    w.calls.back() += " " + u;
    w.url = u;
    w.subscriptions.clear();
  });
}

Status FakeApp::close_window(std::string_view label) {
  if (Status s = check_main(); !s) return s;
  if (!windows_.count(label)) return Error{"window not found: " + std::string(label)};
  // Delivered like the toolkit does: later, from the event loop.
  std::string l(label);
  post([this, l] { user_close(l); });
  return {};
}

void FakeApp::user_close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::string l(label);
  bool prevent = false;
  if (it->second.handler) prevent = it->second.handler(WindowEvent::CloseRequested);
  if (!prevent && app_handler_) prevent = app_handler_(l, WindowEvent::CloseRequested);
  if (!prevent) finish_close(l);
}

void FakeApp::finish_close(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto handler = it->second.handler;
  windows_.erase(it);
  if (handler) handler(WindowEvent::Destroyed);
  if (app_handler_) app_handler_(label, WindowEvent::Destroyed);
}

std::optional<std::string> FakeApp::window_url(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

std::optional<bool> FakeApp::window_visible(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.visible;
}

Status FakeApp::set_window_event_handler(std::string_view label, std::function<bool(WindowEvent)> handler) {
  if (Status s = check_main(); !s) return s;
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error{"window not found: " + std::string(label)};
  it->second.handler = std::move(handler);
  return {};
}

void FakeApp::set_app_window_event_handler(std::function<bool(std::string_view, WindowEvent)> handler) {
  app_handler_ = std::move(handler);
}

Status FakeApp::save_window_state(std::string_view label) {
  if (Status s = check_main(); !s) return s;
  if (!windows_.count(label)) return Error{"window not found: " + std::string(label)};
  std::lock_guard g(mutex_);
  if (!save_error_.empty()) return Error{save_error_};
  saved_states_.emplace_back(label);
  return {};
}

void FakeApp::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void FakeApp::set_access_gate(AccessGate gate) { gate_ = std::move(gate); }

void FakeApp::emit(std::string_view event, nlohmann::json payload) {
  std::string e(event);
  {
    std::lock_guard g(mutex_);
    emitted_.emplace_back(e, payload);
  }
  post([this, e, payload] {
    for (auto& [label, w] : windows_)
      if (w.subscriptions.count(e)) {
        std::lock_guard g(mutex_);
        delivered_.push_back({label, e, payload});
      }
    auto it = native_listeners_.find(e);
    if (it == native_listeners_.end()) return;
    auto handlers = it->second;
    for (auto& h : handlers) h(payload);
  });
}

void FakeApp::listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) {
  native_listeners_[std::string(event)].push_back(std::move(handler));
}

void FakeApp::register_scheme(std::string_view scheme, SchemeHandler handler) {
  schemes_[std::string(scheme)] = std::move(handler);
}

std::optional<SchemeResponse> FakeApp::request_scheme(std::string_view url, std::string_view method) {
  std::string u(url);
  auto colon = u.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto it = schemes_.find(u.substr(0, colon));
  if (it == schemes_.end()) return std::nullopt;
  return it->second(SchemeRequest{u, std::string(method)});
}

void FakeApp::cookies_for_url(std::string_view url, std::function<void(Result<std::vector<Cookie>>)> done) {
  std::string err = cookie_error_;
  auto cookies = cookies_;
  post([done = std::move(done), err, cookies] {
    if (!err.empty())
      done(Error{err});
    else
      done(cookies);
  });
}

void FakeApp::message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> done) {
  DialogAnswer answer = DialogAnswer::No;
  {
    std::lock_guard g(mutex_);
    ShownDialog d{ShownDialog::Kind::Message, dialog, {}, {}};
    dialogs_.push_back(std::move(d));
    if (!message_answers_.empty()) {
      answer = message_answers_.front();
      message_answers_.pop_front();
    }
  }
  cv_.notify_all();
  post([done = std::move(done), answer] { done(answer); });
}

void FakeApp::save_file_dialog(SaveFileDialog dialog, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard g(mutex_);
    dialogs_.push_back(ShownDialog{ShownDialog::Kind::SaveFile, {}, dialog, {}});
    if (!path_answers_.empty()) {
      answer = path_answers_.front();
      path_answers_.pop_front();
    }
  }
  post([done = std::move(done), answer] { done(answer); });
}

void FakeApp::pick_folder_dialog(std::string title, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard g(mutex_);
    dialogs_.push_back(ShownDialog{ShownDialog::Kind::PickFolder, {}, {}, title});
    if (!path_answers_.empty()) {
      answer = path_answers_.front();
      path_answers_.pop_front();
    }
  }
  post([done = std::move(done), answer] { done(answer); });
}

Status FakeApp::notify(std::string_view title, std::string_view body) {
  std::lock_guard g(mutex_);
  if (!notify_error_.empty()) return Error{notify_error_};
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

Status FakeApp::open_url(std::string_view url) {
  std::lock_guard g(mutex_);
  if (!open_error_.empty()) return Error{open_error_};
  opened_.emplace_back(url);
  return {};
}

Result<bool> FakeApp::autostart_enabled() {
  if (!autostart_query_error_.empty()) return Error{autostart_query_error_};
  return autostart_on_;
}

Status FakeApp::enable_autostart() {
  ++autostart_enable_calls_;
  if (!autostart_enable_error_.empty()) return Error{autostart_enable_error_};
  autostart_on_ = true;
  return {};
}

void FakeApp::quit(int code) {
  std::lock_guard g(mutex_);
  quit_code_ = code;
}

Result<nlohmann::json> FakeApp::invoke(std::string_view label, std::string_view page_url, std::string_view command,
                                       nlohmann::json args) {
  CapturingResponder responder(weak_from_this());
  Subscriptions scratch;
  auto it = windows_.find(label);
  Subscriptions& subs = it != windows_.end() ? it->second.subscriptions : scratch;
  nlohmann::json message = {{"cmd", std::string(command)}, {"args", std::move(args)}};
  dispatch_message(message, label, page_url, gate_, command_handler_, subs, responder);
  // An answer given later arrives through the main thread's queue.
  if (responder.deferred()) pump_until([slot = responder.slot()] { return slot->has_value(); }, later_answer_limit_);
  return responder.take();
}

FakeApp::Window* FakeApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

void FakeApp::script_message_answer(DialogAnswer answer) {
  std::lock_guard g(mutex_);
  message_answers_.push_back(answer);
}
void FakeApp::script_path_answer(std::optional<std::string> path) {
  std::lock_guard g(mutex_);
  path_answers_.push_back(std::move(path));
}
std::vector<FakeApp::ShownDialog> FakeApp::dialogs() const {
  std::lock_guard g(mutex_);
  return dialogs_;
}
std::vector<FakeApp::Notification> FakeApp::notifications() const {
  std::lock_guard g(mutex_);
  return notifications_;
}
std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard g(mutex_);
  return opened_;
}
std::vector<std::pair<std::string, nlohmann::json>> FakeApp::emitted() const {
  std::lock_guard g(mutex_);
  return emitted_;
}
std::vector<FakeApp::Delivered> FakeApp::delivered() const {
  std::lock_guard g(mutex_);
  return delivered_;
}
std::vector<std::string> FakeApp::saved_window_states() const {
  std::lock_guard g(mutex_);
  return saved_states_;
}
std::optional<int> FakeApp::quit_code() const {
  std::lock_guard g(mutex_);
  return quit_code_;
}
void FakeApp::fail_create_window(std::string e) {
  std::lock_guard g(mutex_);
  create_error_ = std::move(e);
}
void FakeApp::fail_guard() {
  std::lock_guard g(mutex_);
  guard_fails_ = true;
}
void FakeApp::fail_window_ops(std::string e) {
  std::lock_guard g(mutex_);
  window_error_ = std::move(e);
}
void FakeApp::fail_notify(std::string e) {
  std::lock_guard g(mutex_);
  notify_error_ = std::move(e);
}
void FakeApp::fail_open_url(std::string e) {
  std::lock_guard g(mutex_);
  open_error_ = std::move(e);
}
void FakeApp::fail_save_state(std::string e) {
  std::lock_guard g(mutex_);
  save_error_ = std::move(e);
}

}  // namespace ombrix::platform
