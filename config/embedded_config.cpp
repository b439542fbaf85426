#include "embedded_config.hpp"

#include "ombrix/build_settings.hpp"

#include <stdexcept>

namespace ombrix::config {

const nlohmann::json* EmbeddedConfig::plugin(std::string_view key) const {
  auto it = plugins.find(std::string(key));
  return it == plugins.end() ? nullptr : &it->second;
}

EmbeddedConfig make_embedded_config() {
  EmbeddedConfig c;
  c.product_name = "OmbrixPA";
  c.version = std::string(build::package_version);
  c.identifier = std::string(build::app_id);

  std::string dev_url(build::service_origin);
  dev_url += '/';
  c.build.dev_url = Url::parse(dev_url);
  if (!c.build.dev_url) throw std::runtime_error("development URL does not parse: " + dev_url);
  c.build.frontend_dist = "../dist";

  c.bundle.active = true;
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.external_bin = std::vector<std::string>{"binaries/ombrix-zalo"};

  nlohmann::json schemes = nlohmann::json::array({"ombrix"});
  nlohmann::json desktop = {{"schemes", schemes}};
  c.plugins["deep-link"] = {{"desktop", desktop}};

  nlohmann::json endpoints = nlohmann::json::array({std::string(build::update_endpoint)});
  c.plugins["updater"] = {{"endpoints", endpoints}, {"pubkey", std::string(build::updater_pubkey)}};
  return c;
}

}  // namespace ombrix::config
