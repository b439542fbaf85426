#include "embedded_pages.hpp"
#include "embedded_pages_data.hpp"
#include "ombrix/build_settings.hpp"

#include <gtest/gtest.h>

namespace ombrix::config {
namespace {

std::string plain(std::string_view key) {
  for (const auto& blob : generated::page_blobs())
    if (blob.key == key) return {reinterpret_cast<const char*>(blob.plain.data()), blob.plain.size()};
  return {};
}

TEST(EmbeddedPages, EachPageDecompressesToItsPlainCopy) {
  auto pages = EmbeddedPages::builtin();
  ASSERT_EQ(pages.entries().size(), 3u);
  for (const char* key : {"/index.html", "/consent.html", "/zalo-login.html"}) {
    auto body = pages.get(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, plain(key)) << key;
    EXPECT_LT(pages.entries().at(key).size(), body->size()) << key << " is stored compressed";
    EXPECT_EQ(body->rfind("<!doctype html>", 0), 0u) << key;
  }
  EXPECT_EQ(consent_page_plain(), plain("/consent.html"));
  EXPECT_EQ(zalo_login_page_plain(), plain("/zalo-login.html"));
  EXPECT_TRUE(pages.csp_hashes("/index.html").empty());
}

TEST(EmbeddedPages, FallbackPageReplacesLocationWithTheDashboard) {
  auto index = EmbeddedPages::builtin().get("/index.html");
  ASSERT_TRUE(index);
  std::string target = "window.location.replace(\"" + std::string(build::service_origin) + "/dashboard\")";
  EXPECT_NE(index->find(target), std::string::npos);
  EXPECT_NE(index->find("<html lang=\"vi\">"), std::string::npos);
  EXPECT_NE(index->find("<title>OmbrixPA</title>"), std::string::npos);
  EXPECT_NE(index->find("Đang mở OmbrixPA…"), std::string::npos);
  EXPECT_NE(index->find("rgb(6 9 15)"), std::string::npos);
}

TEST(EmbeddedPages, GetMatchesKeysExactly) {
  auto pages = EmbeddedPages::builtin();
  for (const char* key : {"index.html", "/INDEX.HTML", "/Index.html", "/index.html ", "", "/"})
    EXPECT_FALSE(pages.get(key)) << key;
}

TEST(EmbeddedPages, CorruptStoredBytesGiveNothing) {
  static const std::uint8_t junk[] = {0xff, 0xfe, 0x01, 0x02};
  EmbeddedPages pages({{"/index.html", EmbeddedPages::Bytes(junk)}});
  EXPECT_FALSE(pages.get("/index.html"));
  EXPECT_FALSE(pages.serve_local("ombrixapp://localhost/"));
}

TEST(EmbeddedPages, LocalOriginLookup) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"ombrixapp://localhost/", "/index.html"},
      {"ombrixapp://localhost", "/index.html"},
      {"ombrixapp://localhost/index.html", "/index.html"},
      {"ombrixapp://localhost/consent.html", "/consent.html"},
      {"ombrixapp://localhost/consent", "/consent.html"},
      {"ombrixapp://localhost/consent/", "/consent.html"},
      {"ombrixapp://localhost/zalo-login.html?x=1#top", "/zalo-login.html"},
      {"ombrixapp://localhost/zalo%2Dlogin.html", "/zalo-login.html"},
      {"ombrixapp://localhost/dashboard", "/index.html"},
      {"ombrixapp://localhost/CONSENT.html", "/index.html"},
      {"ombrixapp://localhost/..%2F..%2Fetc%2Fpasswd", "/index.html"},
      {"https://example.com/consent.html", "/index.html"},  // outside the local origin: empty path
      {"not a url", "/index.html"},
  };
  auto pages = EmbeddedPages::builtin();
  for (const auto& c : cases) {
    auto served = pages.serve_local(c.url);
    ASSERT_TRUE(served) << c.url;
    EXPECT_EQ(served->key, c.key) << c.url;
    EXPECT_EQ(served->body, plain(c.key)) << c.url;
  }
}

}  // namespace
}  // namespace ombrix::config
