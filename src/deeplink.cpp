#include "deeplink.hpp"

#include "log.hpp"
#include "settings.hpp"
#include "url.hpp"
#include "window.hpp"

namespace ombrix::deeplink {

std::optional<std::string> target_url(std::string_view link, std::string_view service_origin) {
  auto parsed = Url::parse(link);
  if (!parsed || parsed->scheme != "ombrix") return std::nullopt;
  std::string target = std::string(service_origin) + "/" + parsed->host + parsed->path;
  if (parsed->has_query) target += "?" + parsed->query;
  // The composed text must still name the service origin: nothing in the link may move its
  // authority.
  auto origin = Url::parse(service_origin);
  auto composed = Url::parse(target);
  if (!origin || !composed || composed->scheme != "https" || composed->host.empty() ||
      composed->host != origin->host || composed->port != origin->port || !composed->user.empty() ||
      !composed->password.empty())
    return std::nullopt;
  return target;
}

std::optional<std::string> target_url(std::string_view link) {
  return target_url(link, settings::service().origin);
}

std::optional<std::vector<std::string>> urls_from_event(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    const auto& text = item.get_ref<const std::string&>();
    if (!Url::parse(text)) return std::nullopt;
    urls.push_back(text);
  }
  return urls;
}

void open_in_app(const platform::AppHandle& app, std::string_view url) {
  auto target = target_url(url);
  if (!target) {
    log("deep-link", "ignoring URL outside app origin: {}", url);
    return;
  }
  // The navigation is a message to the event loop like the window operations of show_main after
  // it, so several links load in the order they came.
  auto load = [app, target = std::move(*target)] {
    if (!app->has_window("main")) return;
    if (auto st = app->navigate("main", target); !st) log("deep-link", "navigate failed: {}", st.error());
  };
  if (app->on_main_thread())
    load();
  else
    app->post(std::move(load));
  window::show_main(app);
}

void setup(const platform::AppHandle& app) {
  std::weak_ptr<platform::App> weak = app;
  app->listen(kNewUrlEvent, [weak](const nlohmann::json& payload) {
    auto app = weak.lock();
    auto urls = urls_from_event(payload);
    if (!app || !urls) return;
    for (const auto& url : *urls) open_in_app(app, url);
  });
  for (const auto& url : app->launch_urls()) open_in_app(app, url);
}

}  // namespace ombrix::deeplink
