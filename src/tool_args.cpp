#include "tool_args.hpp"

#include <fmt/format.h>

namespace ombrix::tool_args {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<Record> Record::parse(std::string_view args, std::string_view record) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(args);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  if (!value.is_object()) return Error{fmt::format("invalid type: {}, expected {}", describe(value), record)};
  return Record(std::move(value));
}

const nlohmann::json* Record::find(std::string_view key) const {
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

Result<std::string> Record::string(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::string();
  if (!v->is_string()) return Error{fmt::format("invalid type: {}, expected a string for `{}`", describe(*v), key)};
  return v->get<std::string>();
}

Result<std::uint64_t> Record::u64(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::uint64_t{0};
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // "-0" reads as a signed zero; it is not negative.
  if (v->is_number_integer() && v->get<std::int64_t>() == 0) return std::uint64_t{0};
  if (v->is_number_integer())
    return Error{fmt::format("invalid value: {}, expected u64 for `{}`", describe(*v), key)};
  return Error{fmt::format("invalid type: {}, expected u64 for `{}`", describe(*v), key)};
}

Result<bool> Record::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return false;
  if (!v->is_boolean()) return Error{fmt::format("invalid type: {}, expected a boolean for `{}`", describe(*v), key)};
  return v->get<bool>();
}

Result<std::optional<std::string>> Record::optional_string(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Error{fmt::format("invalid type: {}, expected a string for `{}`", describe(*v), key)};
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace ombrix::tool_args
