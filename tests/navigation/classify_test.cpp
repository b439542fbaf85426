#include "navigation.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

namespace ombrix::navigation {
namespace {

constexpr std::string_view kHost = "ombrix.example";

struct Case {
  const char* url;
  Route route;
};

void expect_routes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << "does not parse";
    EXPECT_EQ(route_name(classify(*url, kHost)), std::string(route_name(c.route)));
  }
}

TEST(Classify, Schemes) {
  expect_routes({
      {"about:blank", Route::Internal},
      {"blob:https://ombrix.example/6f1c", Route::Internal},
      {"mailto:ceo@example.com", Route::External},
      {"tel:+84901234567", Route::External},
      {"http://example.com/", Route::External},
      {"http://ombrix.example/dashboard", Route::External},  // plain http even on the service host
      {"http://accounts.google.com/", Route::External},
      {"file:///etc/passwd", Route::Blocked},
      {"data:text/html,<script>x</script>", Route::Blocked},
      {"javascript:alert(1)", Route::Blocked},
      {"ombrix://dashboard", Route::Blocked},
      {"ombrixconsent://localhost/", Route::Blocked},
      {"ombrixzalo://localhost/", Route::Blocked},
      {"ftp://ombrix.example/", Route::Blocked},
      {"MAILTO:ceo@example.com", Route::External},
      {"JavaScript:alert(1)", Route::Blocked},
  });
}

TEST(Classify, HttpsWithoutHostIsBlocked) {
  expect_routes({{"https:dashboard", Route::Blocked}});
}

TEST(Classify, SingleSignOnStartGoesToTheBrowserOnlyForTheDesktop) {
  expect_routes({
      {"https://ombrix.example/api/v1/auth/sso/google/start?platform=desktop", Route::External},
      {"https://ombrix.example/api/v1/auth/sso/google/start?next=%2F&platform=desktop", Route::External},
      {"https://ombrix.example/api/v1/auth/sso/google/start?pl%61tform=desk%74op", Route::External},
      {"https://ombrix.example/api/v1/auth/sso/google/start?platform=web&platform=desktop", Route::External},
      {"https://ombrix.example/api/v1/auth/sso/google/start", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/start?platform=web", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/start?platform=Desktop", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/start?platform=desktop+", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/start?platform%3Ddesktop", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/start?xplatform=desktop", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/start/?platform=desktop", Route::Internal},
      {"https://ombrix.example/api/v1/auth/sso/google/callback?platform=desktop", Route::Internal},
      {"https://ombrix.example/api/v1/auth/google/start?platform=desktop", Route::Internal},
      // The pair must be in the query, not the fragment.
      {"https://ombrix.example/api/v1/auth/sso/google/start#platform=desktop", Route::Internal},
      // Only on the service host.
      {"https://evil.example/api/v1/auth/sso/google/start?platform=desktop", Route::External},
  });
}

TEST(Classify, DocumentationGoesToTheBrowser) {
  expect_routes({
      {"https://ombrix.example/docs", Route::External},
      {"https://ombrix.example/docs/", Route::External},
      {"https://ombrix.example/docs/getting-started?x=1#intro", Route::External},
      {"https://ombrix.example/docsx", Route::Internal},
      {"https://ombrix.example/docs.html", Route::Internal},
      {"https://ombrix.example/Docs", Route::Internal},
      {"https://ombrix.example/api/docs", Route::Internal},
      {"https://ombrix.example/dashboard?next=/docs", Route::Internal},
      // Dot segments are resolved before the path is compared.
      {"https://ombrix.example/docs/../dashboard", Route::Internal},
      {"https://ombrix.example/app/../docs/x", Route::External},
  });
}

TEST(Classify, ServiceHostIsComparedWholeAfterNormalising) {
  expect_routes({
      {"https://ombrix.example/dashboard", Route::Internal},
      {"https://OMBRIX.Example/dashboard", Route::Internal},
      {"https://ombrix.example:443/dashboard", Route::Internal},
      {"https://%6Fmbrix.example/dashboard", Route::Internal},
      {"https://ombrix.example./dashboard", Route::External},      // another host name for the browser
      {"https://app.ombrix.example/dashboard", Route::External},   // subdomain
      {"https://example/dashboard", Route::External},              // parent domain
      {"https://ombrix.example.evil.test/", Route::External},
      {"https://evilombrix.example/", Route::External},
  });
}

TEST(Classify, UserInfoAndBackslashesCannotDisguiseTheHost) {
  expect_routes({
      {"https://ombrix.example@evil.test/dashboard", Route::External},
      {"https://ombrix.example:pw@evil.test/", Route::External},
      {"https://accounts.google.com@evil.test/", Route::External},
      // The browser reads the backslash as a slash: the host is evil.test.
      {"https://evil.test\\@ombrix.example/dashboard", Route::External},
      {"https://evil.test\\@accounts.google.com/", Route::External},
      // Credentials in front of the real service host still name the service host.
      {"https://someone@ombrix.example/dashboard", Route::Internal},
  });
}

TEST(Classify, SignInHostsStayInsideOnlyWhenExact) {
  for (std::string_view host : kSignInHosts) {
    const std::string h(host);
    expect_routes({
        {("https://" + h + "/signin").c_str(), Route::Internal},
        {("https://" + h + "/docs").c_str(), Route::Internal},  // the docs rule is the service's own
        {("http://" + h + "/").c_str(), Route::External},
        {("https://www." + h + "/").c_str(), Route::External},
        {("https://" + h + "./").c_str(), Route::External},
        {("https://" + h + ".evil.test/").c_str(), Route::External},
    });
  }
  expect_routes({
      {"https://google.com/", Route::External},
      {"https://apple.com/", Route::External},
      {"https://cloudflare.com/", Route::External},
      {"https://ACCOUNTS.GOOGLE.COM/o/oauth2", Route::Internal},
  });
}

TEST(Classify, OtherHttpsHostsGoToTheBrowser) {
  expect_routes({
      {"https://example.com/", Route::External},
      {"https://127.0.0.1/", Route::External},
      {"https://[::1]/", Route::External},
  });
}

TEST(Classify, UsesTheConfiguredServiceHost) {
  settings::override_service_for_tests({"https://LocalHost:8443", ""});
  EXPECT_EQ(service_host(), "localhost");
  EXPECT_EQ(classify(*Url::parse("https://localhost:8443/dashboard")), Route::Internal);
  EXPECT_EQ(classify(*Url::parse("https://localhost:8443/docs/a")), Route::External);
  EXPECT_EQ(classify(*Url::parse("https://ombrix.example/dashboard")), Route::External);
}

}  // namespace
}  // namespace ombrix::navigation

namespace ombrix::navigation {
namespace {

TEST(DownloadProposal, NameAndFolderOfTheProposedDestination) {
  struct Case {
    std::string proposed, name, folder;
  } cases[] = {
      {"/home/u/Downloads/Báo cáo Q3.pdf", "Báo cáo Q3.pdf", "/home/u/Downloads"},
      {"report.csv", "report.csv", ""},
      {"", "download", ""},
      {"/home/u/Downloads/", "download", "/home/u/Downloads"},
      {"/home/u/Downloads/bao\xE1o.pdf", "download", "/home/u/Downloads"},
      {"/home/u/\xE1/ok.txt", "ok.txt", "/home/u/\xE1"},
      {"/tmp/..", "download", "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    EXPECT_EQ(download_file_name(c.proposed), c.name);
    EXPECT_EQ(download_start_folder(c.proposed), c.folder);
  }
}

}  // namespace
}  // namespace ombrix::navigation
