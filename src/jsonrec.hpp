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

}  // namespace ombrix::jsonrec
