#include "text.hpp"

#include <gtest/gtest.h>

namespace ombrix::text {
namespace {

TEST(Text, LossyUtf8ReplacesIllFormedSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Trợ lý", "Trợ lý"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                 // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate is never valid
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(Text, TellsValidUtf8) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Báo cáo.pdf"));
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));  // U+FFFD itself is valid
  EXPECT_FALSE(is_valid_utf8("bao\xE1o.pdf"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC3"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  x y \t\n"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x83MacBook\xC2\xA0"), "MacBook");  // em space, no-break space
  EXPECT_EQ(trim("\xE3\x80\x80"), "");                           // ideographic space only
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");        // zero-width space is not White_Space
}

TEST(Text, CountsAndTakesCharacters) {
  EXPECT_EQ(char_count("Trợ lý"), 6u);
  EXPECT_EQ(take_chars("Trợ lý", 3), "Trợ");
  EXPECT_EQ(take_chars("abc", 5), "abc");
  EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(Text, HexWritesTwoLowercaseDigitsPerByteHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
  EXPECT_EQ(hex(bytes, sizeof bytes), "000fa5f0ff");
  EXPECT_EQ(hex(bytes, 0), "");
}

}  // namespace
}  // namespace ombrix::text
