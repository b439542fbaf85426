#pragma once

// A small strict JSON scanner that keeps each value's exact source bytes. nlohmann-json is used
// for free-form values; this one exists because directives need the byte span of a value (the
// signed "args") and must see duplicate keys, which nlohmann folds together.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace ombrix_relay_core::json_scan {

enum class Kind { Null, False, True, Number, String, Array, Object };

// One well-formed JSON value: `raw` is its exact text, from its first character to its last,
// pointing into the caller's buffer (which must outlive it).
struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;
};

struct Member {
  std::string key;  // escapes decoded
  Value value;
};

// Arrays and objects nested deeper than this are refused, so hostile input cannot exhaust
// the stack.
inline constexpr int max_depth = 128;

// Reads a whole text as one JSON value with nothing but JSON whitespace around it. The text must
// be valid UTF-8; strings must hold no raw control characters and no unpaired surrogate escapes.
ombrix::Result<Value> parse(std::string_view text);

// The members of an object in source order; a repeated key appears as often as it was given.
ombrix::Result<std::vector<Member>> members(const Value& object);

// The elements of an array in source order.
ombrix::Result<std::vector<Value>> elements(const Value& array);

// The decoded text of a string value.
ombrix::Result<std::string> string_value(const Value& string);

// An integer without fraction or exponent that fits a signed 64-bit integer.
ombrix::Result<std::int64_t> int64_value(const Value& number);

std::string_view kind_name(Kind kind);

}  // namespace ombrix_relay_core::json_scan
