#include "app_context.hpp"
#include "default_icon.hpp"
#include "ombrix/build_settings.hpp"

#include <gtest/gtest.h>

namespace ombrix::config {
namespace {

TEST(AppContext, CarriesPackageAndIcon) {
  AppContext ctx = build_context(EmbeddedPages::builtin());
  EXPECT_EQ(ctx.package.name, "OmbrixPA");
  EXPECT_EQ(ctx.package.version.to_string(), "1.2.2");
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_TRUE(ctx.package.version.build.empty());
  EXPECT_EQ(ctx.package.authors, "Ombrix");
  EXPECT_EQ(ctx.package.description, "Trợ lý AI cho lãnh đạo doanh nghiệp");
  EXPECT_EQ(ctx.package.description.size(), 44u);
  EXPECT_EQ(ctx.package.package_name, "ombrix-desktop");
  // The main window's user agent takes the version from the package part built alone.
  EXPECT_EQ(package_descriptor().version.to_string(), ctx.package.version.to_string());

  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  ASSERT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  for (size_t i = 3; i < 4096; i += 4) ASSERT_EQ(ctx.default_window_icon->rgba[i], 255) << "pixel " << i / 4;
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.status_bar_icon);
  EXPECT_FALSE(ctx.plugin_global_scripts);

  // Separate copies of the same name.
  ASSERT_TRUE(ctx.config.product_name);
  EXPECT_EQ(*ctx.config.product_name, ctx.package.name);
  EXPECT_NE(ctx.config.product_name->data(), ctx.package.name.data());
  EXPECT_EQ(ctx.pages.entries().size(), 3u);
}

TEST(EmbeddedConfig, IdentityAndSections) {
  EmbeddedConfig c = make_embedded_config();
  EXPECT_EQ(c.version, "1.2.2");
  EXPECT_EQ(c.identifier, build::app_id);
  EXPECT_FALSE(c.schema);
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.asset_protocol.enabled);
  EXPECT_TRUE(c.app.security.capabilities.empty());
  ASSERT_TRUE(c.build.dev_url);
  EXPECT_EQ(c.build.dev_url->serialized, std::string(build::service_origin) + "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, (std::vector<std::string>{"binaries/ombrix-zalo"}));
  EXPECT_EQ(c.bundle.macos_settings.minimum_system_version, "10.13");
  EXPECT_EQ(c.bundle.linux_settings.rpm.release, "1");
}

TEST(EmbeddedConfig, PluginSections) {
  EmbeddedConfig c = make_embedded_config();
  EXPECT_EQ(c.plugins.size(), 2u);
  const nlohmann::json* deep_link = c.plugin("deep-link");
  ASSERT_TRUE(deep_link);
  EXPECT_EQ(deep_link->dump(), R"({"desktop":{"schemes":["ombrix"]}})");
  EXPECT_EQ(c.plugin("updater-x"), nullptr);
  EXPECT_EQ(c.plugin("Deep-link"), nullptr);

  const nlohmann::json* updater = c.plugin("updater");
  ASSERT_TRUE(updater);
  ASSERT_EQ((*updater)["endpoints"].size(), 1u);
  auto endpoint = Url::parse((*updater)["endpoints"][0].get<std::string>());
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme, "https");
  EXPECT_EQ(endpoint->path, "/desktop/latest.json");
  EXPECT_EQ((*updater)["pubkey"].get<std::string>().size(), 152u);
  EXPECT_FALSE(updater->contains("dangerousInsecureTransportProtocol"));
  // Keys in byte order.
  EXPECT_EQ(updater->begin().key(), "endpoints");
}

}  // namespace
}  // namespace ombrix::config
