#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// A semantic version (major.minor.patch[-pre][+build]). Ordering follows precedence: build
// metadata is ignored, a pre-release sorts before its release, and pre-release identifiers
// compare numerically when both are numeric, by bytes otherwise, numeric before alphanumeric.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  // Equal in precedence (build metadata ignored), consistent with the ordering.
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace ombrix
