#include "navigation.hpp"

#include "log.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <algorithm>
#include <filesystem>

namespace ombrix::navigation {

std::string service_origin() { return settings::service().origin; }

Route classify(const Url& url) { return classify(url, service_origin_of(service_origin())); }

const char* route_name(Route route) {
  switch (route) {
    case Route::Internal: return "internal";
    case Route::External: return "external";
    case Route::Blocked: return "blocked";
  }
  return "?";
}

std::string download_file_name(std::string_view proposed_path) {
  const std::string name = std::filesystem::path(proposed_path).filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return "download";
  return name;
}

std::string download_start_folder(std::string_view proposed_path) {
  const std::filesystem::path p(proposed_path);
  return p.has_parent_path() ? p.parent_path().string() : std::string();
}

namespace {

constexpr std::string_view kMainLabel = "main";

// An URL the parser cannot read is dropped like a blocked scheme.
Route route_of(const std::string& url) {
  auto parsed = Url::parse(url);
  return parsed ? classify(*parsed) : Route::Blocked;
}

}  // namespace

bool handle_navigation(const platform::AppHandle& app, const std::string& url) {
  switch (route_of(url)) {
    case Route::Internal:
      return true;
    case Route::External:
      open_external(app, url);
      return false;
    case Route::Blocked:
      log("nav", "blocked scheme, dropping: {}", url);
      return false;
  }
  return false;
}

void handle_new_window(const platform::AppHandle& app, const std::string& url) {
  const auto parsed = Url::parse(url);
  // An about: or blob: page would replace the dashboard, and the main window has no way back.
  if (parsed && (parsed->scheme == "about" || parsed->scheme == "blob")) {
    log("nav", "blocked new-window request: {}", url);
    return;
  }
  switch (route_of(url)) {
    case Route::Internal: {
      if (!app->has_window(kMainLabel)) {
        log("nav", "main window not found for internal new-window");
        return;
      }
      // Loaded after the hook has answered, never from inside the engine's callback.
      app->post([app, url] {
        if (auto st = app->navigate(kMainLabel, url); !st) log("nav", "navigate main to internal url failed: {}", st.error());
      });
      return;
    }
    case Route::External:
      open_external(app, url);
      return;
    case Route::Blocked:
      log("nav", "blocked new-window request: {}", url);
      return;
  }
}

void open_external(const platform::AppHandle& app, std::string url) {
  app->post([app, url = std::move(url)] {
    if (auto st = app->open_url(url); !st) log("nav", "open external url failed for {}: {}", url, st.error());
  });
}

void handle_download_requested(platform::App& app, const platform::DownloadRequest& request,
                               std::function<void(std::optional<std::string>)> answer) {
  platform::SaveFileDialog dialog;
  dialog.file_name = download_file_name(request.proposed_path);
  dialog.start_folder = download_start_folder(request.proposed_path);
  app.save_file_dialog(std::move(dialog), [url = request.url, answer = std::move(answer)](std::optional<std::string> path) {
    if (!path) log("download", "save cancelled for {}", url);
    answer(std::move(path));
  });
}

void handle_download_finished(const std::string& url, bool failed) {
  if (failed) log("download", "failed for {}", url);
}

platform::WindowHooks main_window_hooks(const platform::AppHandle& app) {
  // The window belongs to the application: a weak handle keeps the two from owning each other.
  std::weak_ptr<platform::App> weak = app;
  platform::WindowHooks hooks;
  hooks.navigation = [weak](const std::string& url) {
    auto app = weak.lock();
    return app ? handle_navigation(app, url) : false;
  };
  hooks.new_window = [weak](const std::string& url) {
    if (auto app = weak.lock()) handle_new_window(app, url);
  };
  hooks.download_requested = [weak](const platform::DownloadRequest& request,
                                    std::function<void(std::optional<std::string>)> answer) {
    if (auto app = weak.lock())
      handle_download_requested(*app, request, std::move(answer));
    else
      answer(std::nullopt);
  };
  hooks.download_finished = handle_download_finished;
  return hooks;
}

}  // namespace ombrix::navigation
