#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// Strict readers for typed reply records: a member of the wrong JSON type is an error, absent
// optional members take their defaults, unknown members are ignored.
namespace ombrix::jsonrec {

inline Status require_object(const nlohmann::json& v) {
  if (!v.is_object()) return Error{"expected a JSON object"};
  return {};
}

inline Result<std::string> required_string(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error{"missing field `" + std::string(key) + "`"};
  if (!it->is_string()) return Error{"field `" + std::string(key) + "` is not a string"};
  return it->get<std::string>();
}

// Absent or null reads as "".
inline Result<std::string> optional_string(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error{"field `" + std::string(key) + "` is not a string"};
  return it->get<std::string>();
}

// A whole number in the signed 64-bit range; fractions and out-of-range numbers are errors.
inline Result<std::int64_t> as_i64(const nlohmann::json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Error{"field `" + std::string(key) + "` is out of range"};
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Error{"field `" + std::string(key) + "` is not an integer"};
}

inline Result<std::int64_t> required_i64(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error{"missing field `" + std::string(key) + "`"};
  return as_i64(*it, key);
}

// Absent or null reads as `fallback`.
inline Result<std::int64_t> optional_i64(const nlohmann::json& obj, std::string_view key, std::int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return as_i64(*it, key);
}

inline Result<bool> required_bool(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error{"missing field `" + std::string(key) + "`"};
  if (!it->is_boolean()) return Error{"field `" + std::string(key) + "` is not a boolean"};
  return it->get<bool>();
}

// How deep parse_bounded lets a value nest. Copying, printing and comparing a value recurse once
// per level, so a line of a few hundred kilobytes of "[" would overflow the stack of the thread
// that handles it; real messages nest a few dozen levels at most.
inline constexpr int kMaxDepth = 1000;

// Reads one JSON value (white space around it allowed, nothing else); a discarded value when the
// text is not one JSON value or nests deeper than kMaxDepth. The deep part is never built.
inline nlohmann::json parse_bounded(std::string_view text) {
  bool too_deep = false;
  nlohmann::json::parser_callback_t refuse_deep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text, refuse_deep, false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

}  // namespace ombrix::jsonrec
