#include "deeplink.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

namespace ombrix::deeplink {
namespace {

constexpr std::string_view kOrigin = "https://ombrix.example";

TEST(DeepLinkTarget, ComposesTheServicePage) {
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {
      {"ombrix://chat/thread/42?tab=files#msg-7", "https://ombrix.example/chat/thread/42?tab=files"},
      {"ombrix://settings", "https://ombrix.example/settings"},
      {"ombrix://settings/", "https://ombrix.example/settings/"},
      {"ombrix://settings?", "https://ombrix.example/settings?"},
      {"ombrix://settings/profile?", "https://ombrix.example/settings/profile?"},
      {"ombrix://settings#top", "https://ombrix.example/settings"},
      {"ombrix:inbox/today", "https://ombrix.example/inbox/today"},
      {"ombrix:inbox?x=1#f", "https://ombrix.example/inbox?x=1"},
      // Only the scheme is case-insensitive: the host becomes a path segment as written.
      {"OMBRIX://Chat/Thread", "https://ombrix.example/Chat/Thread"},
      {"ombrix:Inbox/Today", "https://ombrix.example/Inbox/Today"},
      // User, password and port are dropped.
      {"ombrix://user:secret@chat:99/x", "https://ombrix.example/chat/x"},
      {"ombrix://chat/a/../b", "https://ombrix.example/chat/b"},
      {"ombrix://chat/a%2Fb?q=%26", "https://ombrix.example/chat/a%2Fb?q=%26"},
      // No host at all: the service's root.
      {"ombrix://", "https://ombrix.example/"},
      {"OMBRIX://", "https://ombrix.example/"},
      {"ombrix://?tab=x", "https://ombrix.example/?tab=x"},
      {"ombrix://#top", "https://ombrix.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto target = target_url(c.link, kOrigin);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, c.target);
  }
}

TEST(DeepLinkTarget, RefusesOtherSchemesAndWhatDoesNotParse) {
  for (const char* link : {"https://ombrix.example/dashboard", "http://ombrix.example/dashboard",
                           "ombrixconsent://localhost/", "file:///etc/passwd", "javascript:alert(1)",
                           "mailto:a@b.example", "ombrix", "", "ombrix:// x", "ombrix://a%2Fb/c",
                           "ombrix://chat/a b", "/dashboard"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(target_url(link, kOrigin));
  }
}

TEST(DeepLinkTarget, StaysOnTheServiceOrigin) {
  // Whatever the link holds, it follows "origin/" and so cannot change the authority.
  for (const char* link : {"ombrix://@evil.example/", "ombrix:@evil.example", "ombrix:/\\evil.example/x",
                           "ombrix:\\\\evil.example/x", "ombrix://evil.example/", "ombrix:///evil.example",
                           "ombrix://a%2F@evil.example/"}) {
    SCOPED_TRACE(link);
    auto target = target_url(link, kOrigin);
    if (target) {
      EXPECT_TRUE(target->starts_with("https://ombrix.example/")) << *target;
    }
  }
  // An origin with a port keeps it.
  EXPECT_EQ(target_url("ombrix://chat", "https://localhost:8443"), "https://localhost:8443/chat");
}

TEST(DeepLinkTarget, UsesTheConfiguredOrigin) {
  settings::override_service_for_tests({"https://127.0.0.1:9443", ""});
  EXPECT_EQ(target_url("ombrix://chat/1"), "https://127.0.0.1:9443/chat/1");
}

}  // namespace
}  // namespace ombrix::deeplink

namespace ombrix::deeplink {
namespace {

TEST(DeepLinkEvent, ReadsAnArrayOfUrls) {
  using nlohmann::json;
  EXPECT_EQ(urls_from_event(json::parse(R"(["ombrix://a", "ombrix://b/c?x"])")),
            (std::vector<std::string>{"ombrix://a", "ombrix://b/c?x"}));
  EXPECT_EQ(urls_from_event(json::array()), std::vector<std::string>{});
  // Any URL passes here; open_in_app decides on each.
  EXPECT_EQ(urls_from_event(json::parse(R"(["https://x.example/"])")),
            std::vector<std::string>{"https://x.example/"});
  for (const char* bad : {R"("ombrix://a")", R"({"urls": ["ombrix://a"]})", R"(["ombrix://a", 3])",
                          R"(["ombrix://a", "not a url"])", R"([["ombrix://a"]])", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(urls_from_event(json::parse(bad)));
  }
}

}  // namespace
}  // namespace ombrix::deeplink
