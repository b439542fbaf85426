#pragma once

#include "url.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::config {

// The configuration fixed at build time. Most fields hold the neutral value; they are all here so
// that the record is whole.

struct WindowDefinition {
  std::string label;
};

struct AssetProtocol {
  std::vector<std::string> allowed_paths;  // the allowed-paths form of the scope
  bool enabled = false;
};

enum class IsolationPattern { Plain };

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  std::variant<bool, std::vector<std::string>> dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;
  IsolationPattern isolation = IsolationPattern::Plain;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct AppSection {
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  std::optional<std::string> tray_icon;
  bool macos_private_api = false;
  bool with_global_object = false;
  bool enable_gtk_app_id = false;
};

struct BuildSection {
  std::optional<std::string> runner;
  std::optional<Url> dev_url;
  std::optional<std::string> frontend_dist;  // a folder
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
};

struct DmgLayout {
  std::uint32_t window_width = 660;
  std::uint32_t window_height = 400;
  std::pair<std::uint32_t, std::uint32_t> app_position{180, 170};
  std::pair<std::uint32_t, std::uint32_t> applications_folder_position{480, 170};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window_position;
};

struct MacosSettings {
  std::string minimum_system_version = "10.13";
  bool hardened_runtime = true;
  DmgLayout dmg;
  std::optional<std::string> signing_identity;
  std::optional<std::string> entitlements;
  std::vector<std::string> frameworks;
};

struct WindowsSettings {
  std::optional<std::string> certificate_thumbprint;
  std::optional<std::string> digest_algorithm;
  std::optional<std::string> timestamp_url;
};

struct LinuxPackageSettings {
  std::optional<std::string> desktop_template;
  std::map<std::string, std::string> files;
  std::vector<std::string> depends;
};

struct RpmSettings : LinuxPackageSettings {
  std::string release = "1";
  std::uint32_t epoch = 0;
};

struct LinuxSettings {
  LinuxPackageSettings appimage;
  LinuxPackageSettings deb;
  RpmSettings rpm;
};

struct IosSettings {
  std::string minimum_system_version = "14.0";
  std::optional<std::string> development_team;
};

struct AndroidSettings {
  std::uint32_t min_sdk_version = 24;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
  std::optional<std::string> app_link_domain;
};

enum class BundleTargets { All };

struct BundleSection {
  bool active = false;
  BundleTargets targets = BundleTargets::All;
  bool create_updater_artifacts = false;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::vector<std::string> icons;
  std::optional<std::vector<std::string>> resources;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> license_file;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> file_associations;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  bool use_local_tools_dir = false;
  std::optional<std::vector<std::string>> external_bin;
  WindowsSettings windows_settings;
  LinuxSettings linux_settings;
  MacosSettings macos_settings;
  IosSettings ios_settings;
  AndroidSettings android_settings;
};

struct EmbeddedConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  // Free-form sections keyed by name; each reader looks its own up.
  std::map<std::string, nlohmann::json> plugins;

  // The section stored under `key`, or nothing.
  const nlohmann::json* plugin(std::string_view key) const;
};

// Builds the record from literals and the build settings. Throws when the development URL does
// not parse (a build setting that CMake has already checked).
EmbeddedConfig make_embedded_config();

}  // namespace ombrix::config
