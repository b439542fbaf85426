#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "ombrix_relay_core/directive.hpp"
#include "ombrix_relay_core/json_scan.hpp"

namespace ombrix_relay_core {
namespace {

using nlohmann::json;

const std::string kSig(86, 'A');
const std::string kSigText = kSig + "==";

std::string directive_text(const std::string& args = R"({"path": "/tmp/a.txt"})") {
  return R"({"skill_slug":"shell","version_hash":"h1","audience":"dev-1","nonce":"n1",)"
         R"("issued_at":1700000000,"expires_at":1700000060,"args":)" + args +
         R"(,"sig":")" + kSigText + R"("})";
}

// Builds a nlohmann value from what the scanner saw, so the two readers can be compared.
json to_nlohmann(const json_scan::Value& v) {
  switch (v.kind) {
    case json_scan::Kind::Object: {
      json out = json::object();
      const auto members = json_scan::members(v);
      for (const auto& m : members.value()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
    case json_scan::Kind::Array: {
      json out = json::array();
      const auto items = json_scan::elements(v);
      for (const auto& e : items.value()) out.push_back(to_nlohmann(e));
      return out;
    }
    case json_scan::Kind::String: return json_scan::string_value(v).value();
    default: return json::parse(v.raw);  // scalars: one token, nlohmann reads it alone
  }
}

TEST(JsonScan, AgreesWithNlohmannOnValidInput) {
  const char* docs[] = {
      "null", " true ", "false", "0", "-0", "-12.5e+3", "1E-2", "9223372036854775808",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\uD83D\uDE00 Trợ lý")",
      "[]", "{}", R"([1, [2, [3, {"a": {}}]], "x"])",
      R"({"a": 1, "b": [true, null], "c": {"d": "e"}})",
      "\t\r\n{ \"k\" :\n\"v\" }\n",
      R"({"a": 1, "a": 2})",  // both keep the last; only the directive reader refuses it
  };
  for (const char* doc : docs) {
    auto v = json_scan::parse(doc);
    ASSERT_TRUE(v) << doc << ": " << v.error();
    EXPECT_EQ(to_nlohmann(*v), json::parse(doc)) << doc;
  }
}

TEST(JsonScan, KeepsTheExactSourceSpan) {
  const std::string doc = " {\"a\" : [ 1 ,2 ] , \"b\":\"x\\u0041\" } ";
  auto v = json_scan::parse(doc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->raw, "{\"a\" : [ 1 ,2 ] , \"b\":\"x\\u0041\" }");
  auto m = json_scan::members(*v);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].value.raw, "[ 1 ,2 ]");
  EXPECT_EQ((*m)[1].value.raw, "\"x\\u0041\"");
  EXPECT_EQ(json_scan::string_value((*m)[1].value).value(), "xA");
}

TEST(JsonScan, RefusesMalformedInput) {
  const std::string cases[] = {
      "", "   ", "nul", "tru", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "1.",
      ".5", "-", "1e", "+1", "\"abc", "\"\\x\"", "\"\\u12G4\"", "\"\\uD800\"", "\"\\uDC00x\"",
      "\"\\uD800\\u0041\"", "\"a\tb\"", "\"a\xff\"", "\xEF\xBB\xBFnull", "[1] x", "{} {}",
      "NaN", "[\"a\"]]", "'a'", std::string("\"a\0b\"", 5),
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& c : cases) EXPECT_FALSE(json_scan::parse(c)) << c;
  EXPECT_TRUE(json_scan::parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(json_scan::parse(std::string(129, '[') + std::string(129, ']')));
}

TEST(JsonScan, Int64Range) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100000000000000000000000000000", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"1\"", false, 0},
  };
  for (const auto& c : cases) {
    auto v = json_scan::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto n = json_scan::int64_value(*v);
    EXPECT_EQ(n.ok(), c.ok) << c.text;
    if (n) {
      EXPECT_EQ(*n, c.value) << c.text;
    }
  }
}

TEST(DirectiveReader, ReadsTheRecord) {
  auto d = SignedDirective::parse(directive_text());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->skill_slug, "shell");
  EXPECT_EQ(d->version_hash, "h1");
  EXPECT_EQ(d->audience, "dev-1");
  EXPECT_EQ(d->nonce, "n1");
  EXPECT_EQ(d->issued_at, 1700000000);
  EXPECT_EQ(d->expires_at, 1700000060);
  EXPECT_EQ(d->args, R"({"path": "/tmp/a.txt"})");
  EXPECT_EQ(d->sig, kSigText);
}

TEST(DirectiveReader, ArgsKeepTheirRawText) {
  const char* args[] = {
      "null", "true", "false", "-1.5e3", R"("a\u0041")", "[ ]", R"({ "b":1,  "a" : [1,2] })",
      R"({"k": {"k": 1, "k": 2}})",  // duplicates inside args are the tool's business
  };
  for (const char* a : args) {
    auto d = SignedDirective::parse(directive_text(std::string(" \n ") + a + "\t"));
    ASSERT_TRUE(d) << a << ": " << d.error();
    EXPECT_EQ(d->args, a);
  }
}

TEST(DirectiveReader, RefusesBadRecords) {
  const std::string base = directive_text();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text, error;
  } cases[] = {
      {replace(R"("nonce":"n1",)", ""), "missing field \"nonce\""},
      {replace(R"("args":)", R"("argz":)"), "missing field \"args\""},
      {replace(R"("nonce":"n1",)", R"("nonce":"n1","nonce":"n2",)"), "duplicate field \"nonce\""},
      {replace(R"("nonce":"n1",)", R"("nonce":"n1","n\u006fnce":"n1",)"),
       "duplicate field \"nonce\""},
      {replace(R"("skill_slug")", R"("x":1,"x":2,"skill_slug")"), "duplicate field \"x\""},
      {replace("1700000000", "1700000000.0"),
       "field \"issued_at\": expected an integer in the signed 64-bit range"},
      {replace("1700000060", "17e8"),
       "field \"expires_at\": expected an integer in the signed 64-bit range"},
      {replace("1700000060", "9223372036854775808"),
       "field \"expires_at\": expected an integer in the signed 64-bit range"},
      {replace("1700000060", "\"1700000060\""),
       "field \"expires_at\": expected an integer in the signed 64-bit range"},
      {replace(R"("n1")", "1"), "field \"nonce\": expected a string, found a number"},
      {replace(R"("shell")", "null"), "field \"skill_slug\": expected a string, found null"},
      {R"(["shell","h1","dev-1","n1",1,2,null])", "directive array has 7 values, expected 8"},
      {R"(["shell","h1","dev-1","n1",1,2,null,"s","extra"])",
       "directive array has 9 values, expected 8"},
      {"\"directive\"", "expected a directive object, found a string"},
      {base + "x", "invalid JSON at byte " + std::to_string(base.size()) + ": trailing characters"},
  };
  for (const auto& c : cases) {
    auto d = SignedDirective::parse(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
  EXPECT_TRUE(SignedDirective::parse(R"(["shell","h1","dev-1","n1",1,2,null,"s"])"));
}

// Mutated directive texts: the reader must never crash, must either read or explain, and what
// it reads must agree with nlohmann's reading of the same text.
TEST(DirectiveReader, MutatedTextsReadLikeNlohmann) {
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> seeds = {
      directive_text(),
      directive_text(R"({"cmd": "ls -la", "env": {"A": "\u00e9"}, "n": [1, 2.5, -3e2]})"),
      directive_text("null"),
      R"({"zz":[{}],"sig":")" + kSigText +
          R"(","args":"x","expires_at":2,"issued_at":1,"nonce":"\ud83d\ude00","audience":"a","version_hash":"v","skill_slug":"s"})",
      R"(["shell","h1","dev-1","n1",1700000000,1700000060,{"a":[true,false]},")" + kSigText + R"("])",
  };
  const std::string alphabet = "{}[]\":,\\ 0123456789-+.eEtrufalsn\"u\t\n\x01\xC3\xA9\xFF";
  const std::string keys[] = {"skill_slug", "nonce", "args", "issued_at", "sig", "other"};
  int reads = 0, errors = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      switch (pick(8)) {
        case 0: s.resize(pick(s.size() + 1)); break;                        // truncate
        case 1: if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8)); break;
        case 2: if (!s.empty()) s.erase(pick(s.size()), 1 + pick(3)); break;
        case 3: s.insert(pick(s.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
        case 4: {                                                           // duplicate a key
          const std::string& k = keys[pick(std::size(keys))];
          if (s.size() > 1 && s[0] == '{') s.insert(1, "\"" + k + "\":\"dup\",");
          break;
        }
        case 5: {                                                           // huge number
          const std::string nums[] = {"99999999999999999999999", "-9223372036854775809",
                                      "1e400", "9223372036854775807", "-0.0"};
          auto at = s.find("17000000");
          if (at != std::string::npos) s.replace(at, 10, nums[pick(std::size(nums))]);
          break;
        }
        case 6: {                                                           // deep nesting
          const size_t depth = 100 + pick(60);
          auto at = s.find("\"args\":");
          if (at != std::string::npos)
            s.insert(at + 7, std::string(depth, '[') + "1" + std::string(depth, ']') + ",\"a2\":");
          break;
        }
        default: s.insert(pick(s.size() + 1), " \n"); break;
      }
    }
    auto d = SignedDirective::parse(s);
    const json j = json::parse(s, nullptr, /*allow_exceptions=*/false);
    if (!d) {
      ++errors;
      EXPECT_FALSE(d.error().empty());
      continue;
    }
    ++reads;
    ASSERT_FALSE(j.is_discarded()) << "read what nlohmann refuses: " << s;
    auto field = [&](int idx, const char* name) -> const json& {
      return j.is_array() ? j.at(idx) : j.at(name);
    };
    EXPECT_EQ(field(0, "skill_slug").get<std::string>(), d->skill_slug) << s;
    EXPECT_EQ(field(1, "version_hash").get<std::string>(), d->version_hash) << s;
    EXPECT_EQ(field(2, "audience").get<std::string>(), d->audience) << s;
    EXPECT_EQ(field(3, "nonce").get<std::string>(), d->nonce) << s;
    EXPECT_EQ(field(4, "issued_at").get<std::int64_t>(), d->issued_at) << s;
    EXPECT_EQ(field(5, "expires_at").get<std::int64_t>(), d->expires_at) << s;
    EXPECT_EQ(json::parse(d->args), field(6, "args")) << s;
    EXPECT_EQ(field(7, "sig").get<std::string>(), d->sig) << s;
  }
  // The mutations must exercise both outcomes to mean anything.
  EXPECT_GT(reads, 200);
  EXPECT_GT(errors, 200);
}

}  // namespace
}  // namespace ombrix_relay_core
