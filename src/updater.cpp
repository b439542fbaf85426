#include "updater.hpp"

#include "child_process.hpp"
#include "log.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

namespace ombrix::updater {

std::atomic<bool> CHECK_RUNNING{false};

namespace {

std::mutex& builder_mutex() {
  static auto& m = *new std::mutex;
  return m;
}
Builder& builder_slot() {
  static auto& b = *new Builder;
  return b;
}

Result<std::shared_ptr<Service>> build() {
  Builder b;
  {
    std::lock_guard g(builder_mutex());
    b = builder_slot();
  }
  if (!b) return Error{"no self-updater is configured"};
  return b();
}

void tell(platform::App& app, const char* text) {
  platform::MessageDialog d;
  d.title = kTitle;
  d.text = text;
  app.message_dialog_blocking(std::move(d));
}

platform::DialogAnswer ask(platform::App& app, std::string title, std::string text, const char* yes) {
  platform::MessageDialog d;
  d.title = std::move(title);
  d.text = std::move(text);
  d.buttons = platform::DialogButtons::OkCancelCustom;
  d.ok_label = yes;
  d.cancel_label = kLater;
  return app.message_dialog_blocking(std::move(d));
}

}  // namespace

void set_builder(Builder builder) {
  std::lock_guard g(builder_mutex());
  builder_slot() = std::move(builder);
}

bool prompt_and_install(const platform::AppHandle& app, Service& service, const Offer& offer) {
  if (ask(*app, kUpdateTitle, fmt::format(fmt::runtime(kOffer), offer.version, offer.current_version), kUpdateNow) !=
      platform::DialogAnswer::Yes)
    return false;
  if (Status installed = service.download_and_install(offer); !installed) {
    log("updater", "install failed: {}", installed.error());
    tell(*app, kInstallFailed);
    return false;
  }
  if (ask(*app, kUpdateTitle, kRestartAsk, kRestartNow) != platform::DialogAnswer::Yes) return false;
  if (Status restarted = service.restart(); !restarted) {
    // The update stays installed: the next launch runs it.
    log("updater", "restart failed: {}", restarted.error());
    tell(*app, kRestartFailed);
    return false;
  }
  return true;
}

bool check(const platform::AppHandle& app, bool interactive) {
  if (CHECK_RUNNING.exchange(true)) {
    if (interactive) tell(*app, kBusy);
    return false;
  }
  bool restarted = false;
  try {
    auto service = build();
    if (!service) {
      log("updater", "not available: {}", service.error());
      if (interactive) tell(*app, kUnavailable);
    } else if (auto offered = (*service)->check(); !offered) {
      log("updater", "check failed: {}", offered.error());
      if (interactive) tell(*app, kCheckFailed);
    } else if (!*offered) {
      if (interactive) tell(*app, kUpToDate);
    } else {
      restarted = prompt_and_install(app, **service, **offered);
    }
  } catch (const std::exception& e) {
    log("updater", "check failed: {}", e.what());
  }
  // A restart ends the process; the flag stays set so that no check starts meanwhile.
  if (!restarted) CHECK_RUNNING.exchange(false);
  return restarted;
}

void spawn_periodic_checks(platform::AppHandle app, std::chrono::milliseconds first_delay,
                           std::chrono::milliseconds period) {
  child_process::start_thread("updater", [app = std::move(app), first_delay, period] {
    std::this_thread::sleep_for(first_delay);
    for (;;) {
      if (check(app, false)) return;
      std::this_thread::sleep_for(period);
    }
  });
}

void spawn_periodic_checks(platform::AppHandle app) { spawn_periodic_checks(std::move(app), kFirstDelay, kPeriod); }

void spawn_interactive_check(platform::AppHandle app) {
  child_process::start_thread("updater", [app = std::move(app)] { check(app, true); });
}

}  // namespace ombrix::updater
