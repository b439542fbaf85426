#include "zalo_login.hpp"

#include "child_process.hpp"
#include "log.hpp"
#include "relay_zalo.hpp"
#include "settings.hpp"
#include "url.hpp"
#include "zalo_optin.hpp"

#include <mutex>

namespace ombrix::zalo_login {
namespace {

// The Zalo watch of this program.
class RelayZaloWatch : public Watch {
 public:
  std::uint64_t ticket() override { return relay_zalo::start_ticket().switch_offs; }
  std::optional<Status> start(const platform::AppHandle& app, std::uint64_t ticket) override {
    return relay_zalo::start_watch(app, relay_zalo::StartTicket{ticket});
  }
  std::optional<Status> restart(const platform::AppHandle& app, std::uint64_t ticket,
                                const std::function<void()>& between) override {
    return relay_zalo::restart_watch(app, relay_zalo::StartTicket{ticket}, between);
  }
  bool running() override { return relay_zalo::watch_running(); }
  std::string state() override { return relay_zalo::watch_state(); }
  std::string detail() override { return relay_zalo::watch_detail(); }
  std::optional<std::string> qr() override { return relay_zalo::current_qr(); }
  nlohmann::json stats() override { return relay_zalo::watch_stats().to_json(); }
  void reconnect_now() override {
    relay_zalo::RECONNECT_ATTEMPT = 0;
    relay_zalo::RECONNECT_NOW = true;
  }
  bool resync_history() override { return relay_zalo::resync_history(); }
  void reset_cursor() override { relay_zalo::reset_cursor(); }
  bool has_credentials() override { return relay_zalo::load_creds().has_value(); }
  void no_session(const platform::AppHandle& app, std::uint64_t ticket) override {
    relay_zalo::report_no_session(app, relay_zalo::StartTicket{ticket});
  }
};

struct Installed {
  std::mutex lock;
  std::shared_ptr<Watch> watch = std::make_shared<RelayZaloWatch>();
  LabelListener label_listener;
};

Installed& installed() {
  static auto& x = *new Installed();
  return x;
}

LabelListener label_listener() {
  std::lock_guard g(installed().lock);
  return installed().label_listener;
}

Status forbidden() { return Error{"forbidden"}; }

// The status-bar toggle follows the watch: told on the main thread, unless a switch-off came
// after `ticket` (switch-offs are counted on the main thread, so this look cannot miss one).
void tell_label(const platform::AppHandle& app, const std::shared_ptr<Watch>& w, std::uint64_t ticket, bool on) {
  LabelListener listener = label_listener();
  if (!listener) return;
  std::weak_ptr<platform::App> weak = app;
  std::weak_ptr<Watch> watch_ref = w;
  app->post([weak, listener, watch_ref, ticket, on] {
    auto a = weak.lock();
    auto held = watch_ref.lock();
    if (a && held && held->ticket() == ticket) listener(a, on);
  });
}
bool allowed(std::string_view window_label) { return window_label == kLabel; }

}  // namespace

void set_watch(std::shared_ptr<Watch> w) {
  std::lock_guard g(installed().lock);
  installed().watch = w ? std::move(w) : std::make_shared<RelayZaloWatch>();
}

std::shared_ptr<Watch> watch() {
  std::lock_guard g(installed().lock);
  return installed().watch;
}

void set_label_listener(LabelListener listener) {
  std::lock_guard g(installed().lock);
  installed().label_listener = std::move(listener);
}

platform::WindowOptions window_options() {
  platform::WindowOptions o;
  o.label = std::string(kLabel);
  o.url = std::string(kUrl);
  o.title = std::string(kTitle);
  o.width = 420;
  o.height = 600;
  o.min_size = {360, 520};
  o.centered = true;
  o.always_on_top = false;
  o.visible = true;
  o.focus = true;
  o.resizable = true;
  o.minimizable = false;
  o.maximizable = false;
  return o;
}

Status open(const platform::AppHandle& app) {
  if (app->has_window(kLabel)) {
    // A focus that cannot be delivered changes nothing the caller could act on.
    (void)app->focus_window(kLabel);
    return {};
  }
  if (!Url::parse(kUrl)) return Error{"bad zalo login url"};
  if (Status built = app->create_window(window_options()); !built)
    return Error{"build zalo login window: " + built.error()};
  return {};
}

void resume_at_start(const platform::AppHandle& app) {
  auto w = watch();
  // Taken before the opt-in is read: a switch-off during a slow read wins.
  const std::uint64_t ticket = w->ticket();
  child_process::start_thread("zalo", [app, w, ticket] {
    if (!zalo_optin::is_enabled()) return;
    if (!w->has_credentials()) {
      // Opted in, yet nothing to resume with: the watch stays off and says why, the page offers a
      // new QR login, and the toggle offers to switch on.
      w->no_session(app, ticket);
      tell_label(app, w, ticket, false);
      return;
    }
    auto started = w->start(app, ticket);
    if (started && !*started) log("zalo", "auto-resume watch failed: {}", started->error());
  });
}

// ---- commands ----------------------------------------------------------------------------

Result<nlohmann::json> zalo_get_qr(std::string_view window_label) {
  if (!allowed(window_label)) return Error{"forbidden"};
  auto qr = watch()->qr();
  if (!qr) return nlohmann::json(nullptr);
  return nlohmann::json(*qr);
}

Status zalo_reconnect(const platform::AppHandle& app, std::string_view window_label) {
  if (!allowed(window_label)) return forbidden();
  auto w = watch();
  // Taken before anything is read: a switch-off before the worker runs wins over this restart.
  const std::uint64_t ticket = w->ticket();
  // Switched off: nothing comes back until the user switches on again. The wish is known in
  // memory: no keychain call here.
  if (zalo_optin::wanted() != true) return {};
  if (w->running() && w->state() == "reconnecting") {
    w->reconnect_now();
    return {};
  }
  child_process::start_thread("zalo_reconnect", [app, w, ticket] {
    auto restarted = w->restart(app, ticket, {});
    if (restarted && !*restarted) log("zalo_reconnect", "restart failed: {}", restarted->error());
    // Running again (also after a start-up that found no session): the toggle offers to switch off.
    if (restarted && *restarted) tell_label(app, w, ticket, true);
  });
  return {};
}

void zalo_is_enabled(std::string_view window_label, platform::LaterAnswer answer) {
  if (!allowed(window_label)) {
    answer(Error{"forbidden"});
    return;
  }
  // The keychain is read on a worker: a slow or locked keychain never holds the window.
  child_process::start_thread("zalo_is_enabled", [answer] {
    const bool stored = zalo_optin::is_enabled();
    // A wish of the user's in this run stands over what the keychain still holds.
    answer(nlohmann::json(zalo_optin::wanted().value_or(stored)));
  });
}

Status zalo_open_terms(const platform::AppHandle& app, std::string_view window_label) {
  if (!allowed(window_label)) return forbidden();
  if (Status s = app->open_url(settings::service().origin + std::string(kTermsPath)); !s)
    return Error{"open terms failed: " + s.error()};
  return {};
}

Status zalo_close_login(const platform::AppHandle& app, std::string_view window_label) {
  if (!allowed(window_label)) return forbidden();
  // Closed from the event loop, after the page's call has been answered.
  std::weak_ptr<platform::App> weak = app;
  app->post([weak] {
    if (auto a = weak.lock()) (void)a->close_window(kLabel);
  });
  return {};
}

Result<std::string> zalo_watch_state(std::string_view window_label) {
  if (!allowed(window_label)) return Error{"forbidden"};
  return watch()->state();
}

Result<nlohmann::json> zalo_watch_stats(std::string_view window_label) {
  if (!allowed(window_label)) return Error{"forbidden"};
  nlohmann::json stats = watch()->stats();
  // The opt-in as the program knows it (null before it was read), without a keychain call, and
  // the trouble of a switch-off that could not be stored.
  const std::optional<bool> wish = zalo_optin::wanted();
  stats["enabled"] = wish ? nlohmann::json(*wish) : nlohmann::json(nullptr);
  stats["optin_error"] = zalo_optin::store_error();
  return stats;
}

Result<std::string> zalo_watch_detail(std::string_view window_label) {
  if (!allowed(window_label)) return Error{"forbidden"};
  return watch()->detail();
}

Status zalo_resync_history(const platform::AppHandle& app, std::string_view window_label) {
  if (!allowed(window_label)) return forbidden();
  auto w = watch();
  const std::uint64_t ticket = w->ticket();
  // Its fallback is a restart: nothing comes back while the watch is switched off.
  if (zalo_optin::wanted() != true) return {};
  child_process::start_thread("zalo_resync_history", [app, w, ticket] {
    if (w->resync_history()) return;
    auto restarted = w->restart(app, ticket, [w] { w->reset_cursor(); });
    if (restarted && !*restarted) log("zalo_resync_history", "restart failed: {}", restarted->error());
  });
  return {};
}

void zalo_enable_and_start(const platform::AppHandle& app, std::string_view window_label,
                           platform::LaterAnswer answer) {
  if (!allowed(window_label)) {
    answer(Error{"forbidden"});
    return;
  }
  auto w = watch();
  // The wish is read here: the ticket and the opt-in together, before any worker runs.
  const std::uint64_t ticket = w->ticket();
  // The wish now, in this order with the clicks; the keychain follows on the worker.
  zalo_optin::want(true);
  // The start waits for the watch's threads, which may wait for the main thread: a worker runs
  // it and answers the page.
  child_process::start_thread("zalo_enable_and_start", [app, w, ticket, answer] {
    (void)zalo_optin::store();
    auto started = w->start(app, ticket);
    if (started && !*started) {
      // A switch-off since the wish has already turned the opt-in off; otherwise it goes now.
      if (w->ticket() == ticket) zalo_optin::set_enabled(false);
      answer(Error{started->error()});
      return;
    }
    if (!started) {
      answer(nlohmann::json(nullptr));
      return;
    }
    tell_label(app, w, ticket, true);
    answer(nlohmann::json(nullptr));
  });
}

}  // namespace ombrix::zalo_login
