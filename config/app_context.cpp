#include "app_context.hpp"

#include "default_icon.hpp"

#include <stdexcept>

namespace ombrix::config {

PackageDescriptor package_descriptor() {
  PackageDescriptor package;
  package.name = "OmbrixPA";
  {
    const std::string version_text = "1.2.2";
    auto version = SemVer::parse(version_text);
    if (!version) throw std::runtime_error("package version does not parse: " + version_text);
    package.version = std::move(*version);
  }
  package.authors = "Ombrix";
  package.description = "Trợ lý AI cho lãnh đạo doanh nghiệp";
  package.package_name = "ombrix-desktop";
  return package;
}

AppContext build_context(EmbeddedPages pages) {
  EmbeddedConfig config = make_embedded_config();
  PackageDescriptor package = package_descriptor();

  // The module manifests, then the grants their default groups give each window, compiled into
  // the authority that every page invocation goes through.
  AccessManifest access = builtin_access_manifest();
  AccessAuthority authority(std::move(access.manifests), std::move(access.resolved));

  return AppContext{
      .config = std::move(config),
      .pages = std::move(pages),
      .default_window_icon = IconImage{kDefaultIconRgba, 32, 32},
      .app_icon = std::nullopt,
      .status_bar_icon = std::nullopt,
      .package = std::move(package),
      .isolation_pattern = IsolationPattern::Plain,
      .authority = std::move(authority),
      .plugin_global_scripts = std::nullopt,
  };
}

}  // namespace ombrix::config
