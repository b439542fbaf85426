#include "bridge.hpp"
#include "url.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ombrix::platform {
namespace {

TEST(BridgeMessage, OnlyTheTopFramesTextWithinTheLimitIsRead) {
  const std::string key = new_top_frame_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, new_top_frame_key());
  const std::string ok = R"({"cmd":"consent_payload","args":{"token":"t"},"frame":")" + key + R"("})";
  const std::string big = R"({"cmd":"x","args":{"a":")" + std::string(kMaxBridgeMessage, 'a') + "\"}}";
  const std::string deep = R"({"cmd":"x","args":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"the top frame's message", ok, ""},
      {"no key: a frame posted it", R"({"cmd":"consent_payload","args":{}})",
       "bridge messages are answered for the top frame only"},
      {"another key", R"({"cmd":"x","frame":"0123456789abcdef0123456789abcdef"})",
       "bridge messages are answered for the top frame only"},
      {"a key of another type", R"({"cmd":"x","frame":7})", "bridge messages are answered for the top frame only"},
      {"not JSON", "{\"cmd\":", "invalid bridge message"},
      {"not an object", "[1,2]", "invalid bridge message"},
      {"nested deeper than any real message", deep, "invalid bridge message"},
      {"over the limit", big, "bridge message too large (" + std::to_string(big.size()) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_message(c.text, key);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ((*read)["cmd"], "consent_payload");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A window without a key answers nothing.
  EXPECT_FALSE(read_message(R"({"cmd":"x","frame":""})", ""));
}

TEST(BridgeMessage, TheKeyIsInTheTopFrameScriptOnly) {
  const std::string script = bridge_script("00112233445566778899aabbccddeeff");
  EXPECT_NE(script.find("var key = \"00112233445566778899aabbccddeeff\";"), std::string::npos);
}

TEST(BridgeMessage, ErrorsShowOnlyTheStartOfALongName) {
  EXPECT_EQ(shown_name("consent_payload"), "consent_payload");
  EXPECT_EQ(shown_name(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(shown_name(std::string(16 * 1024 * 1024, 'x')), std::string(64, 'x') + "…");
  std::string vietnamese;
  for (int i = 0; i < 70; ++i) vietnamese += "ệ";
  std::string first;
  for (int i = 0; i < 64; ++i) first += "ệ";
  EXPECT_EQ(shown_name(vietnamese), first + "…");
}

// Addresses of other schemes are told apart without the parser; every answer must still be the
// parser's: a local page taken for a remote one would lose its policy, and the reverse its bridge.
TEST(LocalScheme, AnswersAsTheParserReadsTheAddress) {
  const std::vector<std::string> local = {"ombrixapp", "ombrixconsent", "ombrixzalo"};
  set_local_schemes(local);
  struct Case {
    const char* url;
    const char* scheme;
  };
  const Case cases[] = {
      {"https://localhost:47443/dashboard", ""},
      {"HTTPS://example.test/", ""},
      {"ombrixconsent://localhost/", "ombrixconsent"},
      {"OmbrixConsent://localhost/card?x=1", "ombrixconsent"},
      {"ombrixzalo://localhost", "ombrixzalo"},
      {"ombrixzalo:opaque", "ombrixzalo"},
      {"ombrixapp://localhost/index.html", "ombrixapp"},
      {"ombrixconsentx://localhost/", ""},
      {"ombrixap://localhost/", ""},
      {"ombrix+consent://localhost/", ""},
      {" ombrixconsent://localhost/", ""},
      {"1ombrixconsent://localhost/", ""},
      {"ombrixconsent", ""},
      {"ombrixconsent//localhost/", ""},
      {"data:text/html,<p>x</p>", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_scheme_of(c.url), c.scheme) << c.url;
    auto parsed = Url::parse(c.url);
    const bool parser_local =
        parsed && std::find(local.begin(), local.end(), parsed->scheme) != local.end();
    EXPECT_EQ(parser_local ? parsed->scheme : "", c.scheme) << "the parser reads " << c.url << " otherwise";
  }
}

}  // namespace
}  // namespace ombrix::platform
