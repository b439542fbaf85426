#include "deeplink.hpp"

#include "settings.hpp"
#include "url.hpp"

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

}  // namespace ombrix::deeplink
