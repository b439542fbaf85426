#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::text {

// Decodes bytes as UTF-8, putting U+FFFD in place of every ill-formed sequence.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
// The input must be valid UTF-8.
std::string_view trim(std::string_view utf8);

// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view utf8);

// The first `max_chars` characters of valid UTF-8 (all of it when shorter).
std::string_view take_chars(std::string_view utf8, std::size_t max_chars);

// The bytes as lowercase hexadecimal, two digits a byte.
std::string hex(const unsigned char* bytes, std::size_t size);

}  // namespace ombrix::text
