#pragma once

// Reads a field as the consent card shows it back into the text it came from, so that a test can
// tell that every character is there, in order.

#include <unicode/utf8.h>

#include <optional>
#include <string>

namespace ombrix::testing {

inline std::u32string utf32(const std::string& utf8) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Code marks "⟪U+XXXX⟫" become their character; "↵" and the line feed after it a line feed; any
// other line feed must follow the code mark of another line break character. Nothing when the
// shown text breaks these rules (a line that ends without a mark, a mark that does not read).
inline std::optional<std::u32string> read_back(const std::string& shown_utf8) {
  const std::u32string shown = utf32(shown_utf8);
  std::u32string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    const char32_t c = shown[i];
    if (c == U'⟪') {
      const size_t close = shown.find(U'⟫', i);
      if (close == std::u32string::npos || close < i + 7 || shown.compare(i + 1, 2, U"U+") != 0) return std::nullopt;
      std::string digits;
      for (size_t k = i + 3; k < close; ++k) digits.push_back(static_cast<char>(shown[k]));
      if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
      out.push_back(static_cast<char32_t>(std::stoul(digits, nullptr, 16)));
      i = close;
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
