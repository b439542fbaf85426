#include "url.hpp"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(Url, NormalisesSchemeAndHostCase) {
  auto u = Url::parse("HTTPS://Ombrix.Example/Dashboard?A=B#F");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "ombrix.example");
  EXPECT_EQ(u->path, "/Dashboard");
  EXPECT_EQ(u->query, "A=B");
  EXPECT_TRUE(u->has_query);
  EXPECT_EQ(u->fragment, "F");
  // Outside the special schemes the host keeps its case.
  auto other = Url::parse("OMBRIX://Chat/Thread");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->scheme, "ombrix");
  EXPECT_EQ(other->host, "Chat");
}

TEST(Url, BackslashIsASlashInSpecialSchemesOnly) {
  // A browser reads "\" as "/" here, so the host is the part before it, not after the "@".
  auto u = Url::parse("https://evil.example\\@ombrix.example/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "evil.example");
  EXPECT_EQ(u->path, "/@ombrix.example/x");
  EXPECT_TRUE(u->user.empty());
  // A backslash in the query is left alone.
  auto q = Url::parse("https://a.example/p?x=\\y");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query, "x=\\y");
}

TEST(Url, UrlsWithoutAuthorityParseWithoutHost) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* path;
    const char* query;
    bool has_query;
  } cases[] = {
      {"mailto:someone@example.com?subject=hi", "mailto", "someone@example.com", "subject=hi", true},
      {"about:blank", "about", "blank", "", false},
      {"TEL:+84123", "tel", "+84123", "", false},
      {"ombrix:settings/profile?", "ombrix", "settings/profile", "", true},
      {"blob:https://ombrix.example/0b5e", "blob", "https://ombrix.example/0b5e", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, "");
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->has_query, c.has_query);
  }
}

TEST(Url, RejectsWhatIsNoUrl) {
  for (const char* text : {"", "dashboard", "/relative/path", "https://", "https://a b.example/", "mailto:a b",
                           "ombrix://a%2Fb/c"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text));
  }
  EXPECT_FALSE(Url::parse(std::string_view("https://a.example/\0x", 19)));
}

TEST(Url, AnEmptyAuthorityIsAnEmptyHostOutsideTheSpecialSchemes) {
  auto bare = Url::parse("ombrix://");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "ombrix");
  EXPECT_EQ(bare->host, "");
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->has_query);
  auto query = Url::parse("Ombrix://?tab=x#f");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->host, "");
  EXPECT_EQ(query->query, "tab=x");
  EXPECT_EQ(query->fragment, "f");
  EXPECT_EQ(query->serialized, "ombrix://?tab=x#f");
  EXPECT_FALSE(Url::parse("https://"));
  EXPECT_FALSE(Url::parse("https://?x"));
  EXPECT_FALSE(Url::parse("ombrix:// x"));
}

TEST(Url, PathIsEmptyOnlyWhenANonSpecialUrlGivesNone) {
  EXPECT_EQ(Url::parse("ombrix://host")->path, "");
  EXPECT_EQ(Url::parse("ombrix://host?x")->path, "");
  EXPECT_EQ(Url::parse("ombrix://host/")->path, "/");
  EXPECT_EQ(Url::parse("https://host")->path, "/");
}

TEST(Url, DecodesFormQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("a=1&b=x+y&pl%61tform=desk%74op"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"platform", "desktop"}}));
  EXPECT_EQ(parse_form("&&k&=v&x=%zz%4"), (Pairs{{"k", ""}, {"", "v"}, {"x", "%zz%4"}}));
  EXPECT_EQ(parse_form(""), Pairs{});
  EXPECT_EQ(parse_form("a=%2B+%26"), (Pairs{{"a", "+ &"}}));
}

}  // namespace
}  // namespace ombrix
