#pragma once

// Reads a field as the consent card shows it back into the text it came from, so that a test can
// tell that every character is there, in order.

#include <unicode/utf8.h>

#include <optional>
#include <string>

namespace ombrix::testing {

// A byte that is not part of valid UTF-8 reads as kByte + its value (beyond every code point).
inline constexpr char32_t kByte = 0x110000;

inline std::u32string utf32(const std::string& utf8) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0)
      for (int32_t k = at; k < i; ++k) out.push_back(kByte + s[k]);
    else
      out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Code marks "⟪U+XXXX⟫" become their character, byte marks "⟪0xFF⟫" their byte, "·" a space and
// "⟪N dấu cách⟫" N spaces; "↵" and the line feed after it a line feed; any other line feed must
// follow the code mark of another line break character. Nothing when the shown text breaks these
// rules (a line that ends without a mark, a mark that does not read).
inline std::optional<std::u32string> read_back(const std::string& shown_utf8) {
  const std::u32string shown = utf32(shown_utf8);
  std::u32string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    const char32_t c = shown[i];
    if (c == U'⟪') {
      const size_t close = shown.find(U'⟫', i);
      if (close == std::u32string::npos) return std::nullopt;
      const std::u32string inner = shown.substr(i + 1, close - i - 1);
      std::string digits;
      const bool code = inner.starts_with(U"U+") && inner.size() >= 6;
      const bool byte = inner.starts_with(U"0x") && inner.size() == 4;
      const std::u32string spaces_word = U" dấu cách";
      const bool spaces = inner.ends_with(spaces_word);
      for (size_t k = code || byte ? 2 : 0; k < inner.size() - (spaces ? spaces_word.size() : 0); ++k)
        digits.push_back(inner[k] < 0x80 ? static_cast<char>(inner[k]) : '?');
      if (spaces) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        out.append(std::stoul(digits), U' ');
      } else {
        if (!(code || byte) || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
        out.push_back(static_cast<char32_t>(std::stoul(digits, nullptr, 16)) + (byte ? kByte : 0));
      }
      i = close;
    } else if (c == U'·') {
      out.push_back(U' ');
    } else if (c == U'↵') {
      if (i + 1 >= shown.size() || shown[i + 1] != U'\n') return std::nullopt;
      out.push_back(U'\n');
      ++i;
    } else if (c == U'\n') {
      const bool after_break_mark =
          !out.empty() && (out.back() == U'\r' || out.back() == U'\v' || out.back() == U'\f' || out.back() == 0x85 ||
                           out.back() == 0x2028 || out.back() == 0x2029);
      if (!after_break_mark) return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ombrix::testing
