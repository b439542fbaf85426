#include "window.hpp"

#include "log.hpp"

namespace ombrix::window {
namespace {

void show_main_now(platform::App& app) {
  if (!app.has_window(kMainLabel)) return;
  if (Status s = app.show_window(kMainLabel); !s) log("window", "show failed: {}", s.error());
  if (Status s = app.unminimize_window(kMainLabel); !s) log("window", "unminimize failed: {}", s.error());
  if (Status s = app.focus_window(kMainLabel); !s) log("window", "focus failed: {}", s.error());
}

}  // namespace

void show_main(const platform::AppHandle& app) {
  if (!app) return;
  if (app->on_main_thread()) {
    show_main_now(*app);
    return;
  }
  app->post([app] { show_main_now(*app); });
}

}  // namespace ombrix::window
