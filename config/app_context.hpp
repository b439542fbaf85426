#pragma once

#include "access.hpp"
#include "embedded_config.hpp"
#include "embedded_pages.hpp"
#include "semver.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::config {

// A raw picture: RGBA bytes, rows top to bottom. Borrows static bytes.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageDescriptor {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Everything about the application that is fixed when the program is built. Built once, while the
// main window comes up (after the single-instance service has decided this is the first instance),
// and never changed.
struct AppContext {
  EmbeddedConfig config;
  EmbeddedPages pages;
  std::optional<IconImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<IconImage> status_bar_icon;
  PackageDescriptor package;
  IsolationPattern isolation_pattern = IsolationPattern::Plain;
  // Decides every command that a page invokes.
  AccessAuthority authority;
  std::optional<std::vector<std::string>> plugin_global_scripts;
};

// The package part of the record, built alone: the main window needs the version before the
// rest of the record (whose development URL opens the HTTP library) is made. Throws when the
// version literal does not parse.
PackageDescriptor package_descriptor();

// Builds the record from literals; reads no file, environment variable or setting. Throws on a
// failed parse of one of its literals (which the start-up thread turns into exit status 101).
AppContext build_context(EmbeddedPages pages);

}  // namespace ombrix::config
