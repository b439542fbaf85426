#include "semver.hpp"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(SemVer, ParsesAndDisplays) {
  auto v = SemVer::parse("1.2.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 2u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  EXPECT_EQ(v->to_string(), "1.2.2");

  auto full = SemVer::parse("2.0.0-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "5"}));
  EXPECT_EQ(full->to_string(), "2.0.0-rc.1+build.5");
}

TEST(SemVer, RefusesMalformedText) {
  for (const char* text : {"", "1", "1.2", "1.2.2.3", "01.2.2", "1.02.2", "1.2.2-", "1.2.2-01", "1.2.2+",
                           "1.2.2-a..b", "v1.2.2", " 1.2.2", "1.2.2 ", "1.2.-1", "1.2.2-a_b",
                           "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text)) << text;
  }
  EXPECT_TRUE(SemVer::parse("18446744073709551615.0.0"));
  EXPECT_TRUE(SemVer::parse("1.2.2-0a"));  // alphanumeric identifiers may start with zero
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next one.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.2.1",            "1.2.2-rc.1",    "1.2.2",            "1.2.3",
                             "1.10.0",           "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  // Build metadata does not change precedence.
  EXPECT_EQ(*SemVer::parse("1.2.2+abc"), *SemVer::parse("1.2.2"));
  EXPECT_FALSE(*SemVer::parse("1.2.2+abc") < *SemVer::parse("1.2.2"));
}

}  // namespace
}  // namespace ombrix
