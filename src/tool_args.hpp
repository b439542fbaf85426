#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::tool_args {

// Reads a local tool's arguments, the directive's raw "args" text, as a record of the tool's
// own: absent members take their defaults, unknown members are ignored, and a member of the
// wrong JSON type is an error. Error texts name what was found and what was expected; the tools
// put them after "tham số không hợp lệ: ".
class Record {
 public:
  // Fails when the text is not JSON or not an object; `record` names the expected record in the
  // message ("struct Params").
  static Result<Record> parse(std::string_view args, std::string_view record);

  // A string member; the empty text when absent.
  Result<std::string> string(std::string_view key) const;
  // An unsigned 64-bit integer member; 0 when absent. Negative, fractional and null values fail.
  Result<std::uint64_t> u64(std::string_view key) const;
  // A boolean member; false when absent.
  Result<bool> boolean(std::string_view key) const;
  // A string member that may also be null; nothing when absent or null.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;

  const nlohmann::json& value() const { return value_; }

 private:
  explicit Record(nlohmann::json value) : value_(std::move(value)) {}
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json value_;
};

// How a value shows in an error: `string "x"`, `integer `-1``, `floating point `1.5``, ...
std::string describe(const nlohmann::json& value);

}  // namespace ombrix::tool_args
