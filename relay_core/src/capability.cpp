#include "ombrix_relay_core/capability.hpp"

#include <array>
#include <utility>

#include "text.hpp"

namespace ombrix_relay_core::capability {
namespace {

constexpr std::array<std::pair<Sensitivity, std::string_view>, 6> kLevels = {{
    {Sensitivity::ReadOnly, "read_only"},
    {Sensitivity::Write, "write"},
    {Sensitivity::Execute, "execute"},
    {Sensitivity::Destructive, "destructive"},
    {Sensitivity::ExternalSend, "external_send"},
    {Sensitivity::Pay, "pay"},
}};

[[noreturn]] void bad_level(const nlohmann::json& j) {
  throw nlohmann::json::type_error::create(
      302,
      "expected one of read_only, write, execute, destructive, external_send, pay, found " +
          j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      &j);
}

}  // namespace

std::string_view to_string(Sensitivity level) {
  for (const auto& [l, name] : kLevels)
    if (l == level) return name;
  return "pay";
}

std::optional<Sensitivity> from_string(std::string_view text) {
  for (const auto& [l, name] : kLevels)
    if (name == text) return l;
  return std::nullopt;
}

void to_json(nlohmann::json& j, Sensitivity level) { j = std::string(to_string(level)); }

void from_json(const nlohmann::json& j, Sensitivity& level) {
  std::optional<Sensitivity> parsed;
  if (j.is_string()) {
    parsed = from_string(j.get_ref<const std::string&>());
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    parsed = from_string(j.begin().key());
  }
  if (!parsed) bad_level(j);
  level = *parsed;
}

std::vector<std::string> normalize(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." at the root stays at the root, as the file system reads it.
      if (!out.empty() && !(out.size() == 1 && out[0] == "/")) out.pop_back();
    } else {
      out.push_back(ombrix::text::lossy_utf8(part));
    }
    i = end + 1;
  }
  return out;
}

bool path_within(std::string_view path, std::string_view root) {
  const auto p = normalize(path);
  const auto r = normalize(root);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return false;
  return true;
}

}  // namespace ombrix_relay_core::capability
