#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ombrix_relay_core/capability.hpp"

namespace ombrix_relay_core::capability {
namespace {

using nlohmann::json;

TEST(Capability, Normalize) {
  struct Case {
    std::string path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/Users/u/./docs//x/", {"/", "Users", "u", "docs", "x"}},
      {"/a/../../b", {"/", "b"}},
      {"/a/b/../../../..", {"/"}},
      {"", {}},
      {".", {}},
      {"/..", {"/"}},
      {"a/../../b", {"b"}},
      {"//a///b", {"/", "a", "b"}},
      {"docs/a", {"docs", "a"}},
      {"./a/.", {"a"}},
      {"../a", {"a"}},
      {"/a/\xFF" "b", {"/", "a", "\xEF\xBF\xBD" "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.path), c.parts) << c.path;
}

TEST(Capability, PathWithin) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/Users/u/docs/a.txt", "/Users/u", true},
      {"/Users/u", "/Users/u", true},
      {"/Users/u/", "/Users/u", true},
      {"/Users/uv", "/Users/u", false},
      {"/a/bc", "/a/b", false},
      {"/Users/u/../v/x", "/Users/u", false},
      {"docs/a", "/", false},
      {"/../etc", "/", true},
      {"/../etc", "/etc", true},
      {"/etc/passwd", "/a/b/../../..", true},
      {"/etc/passwd", "/a/b/../..", true},
      {"/etc/passwd", "/a/b/../../../x", false},
      {"/anything", "", true},
      {"relative", ".", true},
      {"/x", "/..", true},
      {"/Users/u/Docs", "/Users/u/docs", false},
      {"/Users", "/Users/u", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(Capability, SensitivityJsonForms) {
  const std::pair<Sensitivity, const char*> levels[] = {
      {Sensitivity::ReadOnly, "read_only"},       {Sensitivity::Write, "write"},
      {Sensitivity::Execute, "execute"},          {Sensitivity::Destructive, "destructive"},
      {Sensitivity::ExternalSend, "external_send"}, {Sensitivity::Pay, "pay"},
  };
  for (auto [level, name] : levels) {
    EXPECT_EQ(json(level), json(name));
    EXPECT_EQ(json(name).get<Sensitivity>(), level);
    EXPECT_EQ(json::parse(std::string("{\"") + name + "\": null}").get<Sensitivity>(), level);
  }
  const char* bad[] = {R"("Write")", R"("WRITE")", R"(" write")", R"("")", "1", "null", "true",
                       R"(["write"])", R"({"write": 1})", R"({"write": null, "pay": null})",
                       R"({"Write": null})", "{}"};
  for (const char* b : bad)
    EXPECT_THROW(json::parse(b).get<Sensitivity>(), json::type_error) << b;
}

TEST(Capability, SensitivityOrder) {
  EXPECT_LT(Sensitivity::ReadOnly, Sensitivity::Write);
  EXPECT_LT(Sensitivity::Write, Sensitivity::Execute);
  EXPECT_LT(Sensitivity::Execute, Sensitivity::Destructive);
  EXPECT_LT(Sensitivity::Destructive, Sensitivity::ExternalSend);
  EXPECT_LT(Sensitivity::ExternalSend, Sensitivity::Pay);
  EXPECT_LE(json("write").get<Sensitivity>(), Sensitivity::Write);
}

}  // namespace
}  // namespace ombrix_relay_core::capability
