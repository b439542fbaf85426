#include "navigation.hpp"
#include "settings.hpp"
#include "web_guard.hpp"

#include <gtest/gtest.h>

namespace ombrix::navigation {
namespace {

const ServiceOrigin kService{"ombrix.example", 443};

struct Case {
  const char* url;
  Route route;
};

void expect_routes(std::initializer_list<Case> cases, const std::optional<ServiceOrigin>& service = kService) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << "does not parse";
    EXPECT_EQ(route_name(classify(*url, service)), std::string(route_name(c.route)));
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
      {"https://%6Fmbrix.example/dashboard", Route::Internal},
      {"https://ombrix.example./dashboard", Route::External},      // another host name for the browser
      {"https://app.ombrix.example/dashboard", Route::External},   // subdomain
      {"https://example/dashboard", Route::External},              // parent domain
      {"https://ombrix.example.evil.test/", Route::External},
      {"https://evilombrix.example/", Route::External},
  });
}

// The service is its origin: another port on its host is an outside site, and goes to the
// browser like one; another scheme follows the scheme rules.
TEST(Classify, ServiceIsItsWholeOrigin) {
  expect_routes({
      {"https://ombrix.example:443/dashboard", Route::Internal},  // the default port, given
      {"https://ombrix.example:0443/dashboard", Route::Internal},
      {"https://OMBRIX.EXAMPLE:443/dashboard", Route::Internal},
      {"https://ombrix.example:8443/dashboard", Route::External},
      {"https://ombrix.example:1/", Route::External},
      {"https://ombrix.example:8443/docs/a", Route::External},
      {"https://ombrix.example:8443/api/v1/auth/sso/google/start?platform=web", Route::External},
      {"http://ombrix.example:443/dashboard", Route::External},
      {"wss://ombrix.example/", Route::Blocked},
      {"ftp://ombrix.example:443/", Route::Blocked},
  });
  const ServiceOrigin dev{"localhost", 47443};
  expect_routes(
      {
          {"https://localhost:47443/dashboard", Route::Internal},
          {"https://LocalHost:47443/dashboard", Route::Internal},
          {"https://localhost:47443/docs/a", Route::External},
          {"https://localhost/dashboard", Route::External},  // the default port is another port here
          {"https://localhost:443/dashboard", Route::External},
          {"https://localhost:1234/", Route::External},
          {"https://localhost:47444/", Route::External},
          {"http://localhost:47443/dashboard", Route::External},
          {"https://127.0.0.1:47443/", Route::External},  // another name of the machine is another host
          {"ftp://localhost:47443/", Route::Blocked},
      },
      dev);
}

TEST(Classify, UserInfoCannotLendTheServiceItsPort) {
  const ServiceOrigin dev{"localhost", 47443};
  expect_routes(
      {
          {"https://localhost:47443@evil.test/", Route::External},
          {"https://localhost:47443@localhost:1234/", Route::External},
          {"https://localhost:1234@localhost:47443/dashboard", Route::Internal},  // user "localhost"
          {"https://me:pw@localhost:47443/dashboard", Route::Internal},
          {"https://localhost:47443\\@localhost:1234/", Route::Internal},  // the backslash ends the authority
      },
      dev);
}

TEST(Classify, WithoutAServiceOriginNothingIsTheService) {
  expect_routes(
      {
          {"https://ombrix.example/dashboard", Route::External},
          {"https://accounts.google.com/signin", Route::Internal},
          {"file:///etc/passwd", Route::Blocked},
      },
      std::nullopt);
}

TEST(ServiceOrigin, ReadFromTheConfiguredText) {
  const struct {
    const char* text;
    std::optional<ServiceOrigin> origin;
  } cases[] = {
      {"https://ombrix.example", ServiceOrigin{"ombrix.example", 443}},
      {"https://Ombrix.Example:443", ServiceOrigin{"ombrix.example", 443}},
      {"https://localhost:47443", ServiceOrigin{"localhost", 47443}},
      {"https://localhost:47443/dashboard", ServiceOrigin{"localhost", 47443}},
      {"http://ombrix.example", std::nullopt},
      {"ombrix://ombrix.example", std::nullopt},
      {"https:ombrix.example", std::nullopt},
      {"https://ombrix.example:99999", std::nullopt},
      {"ombrix.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = service_origin_of(c.text);
    ASSERT_EQ(got.has_value(), c.origin.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.origin->host);
      EXPECT_EQ(got->port, c.origin->port);
    }
  }
}

// The guard in the web process reads the service origin from its data, the text the main window
// is given: only the service's own origin and the sign-in hosts load in the top frame.
TEST(NavigationGuard, LetsOnlyInternalAddressesOfItsOriginLoad) {
  const struct {
    const char* guard;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://localhost:47443", "https://localhost:47443/dashboard", true},
      {"https://localhost:47443", "https://localhost:47443/api/v1/auth/sso/google/start", true},
      {"https://localhost:47443", "https://accounts.google.com/o/oauth2", true},
      {"https://localhost:47443", "about:blank", true},
      {"https://localhost:47443", "https://localhost:1234/", false},
      {"https://localhost:47443", "https://localhost/dashboard", false},
      {"https://localhost:47443", "http://localhost:47443/dashboard", false},
      {"https://localhost:47443", "https://localhost:47443/docs/a", false},
      {"https://localhost:47443", "https://localhost:47443/api/v1/auth/sso/google/start?platform=desktop", false},
      {"https://localhost:47443", "file:///etc/passwd", false},
      {"https://localhost:47443", "data:text/html,x", false},
      {"https://localhost:47443", "ftp://localhost:47443/", false},
      {"https://localhost:47443", "not a url", false},
      {"https://ombrix.example", "https://ombrix.example:443/dashboard", true},
      {"https://ombrix.example", "https://ombrix.example:8443/dashboard", false},
      // Data that names no service: nothing is the service's.
      {"localhost", "https://localhost/dashboard", false},
      {"", "https://localhost:47443/dashboard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.guard) + " " + c.url);
    EXPECT_EQ(platform::guard_allows(c.url, c.guard), c.allowed);
  }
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

TEST(Classify, UsesTheConfiguredServiceOrigin) {
  settings::override_service_for_tests({"https://LocalHost:8443", ""});
  EXPECT_EQ(service_origin(), "https://LocalHost:8443");
  EXPECT_EQ(classify(*Url::parse("https://localhost:8443/dashboard")), Route::Internal);
  EXPECT_EQ(classify(*Url::parse("https://localhost:8443/docs/a")), Route::External);
  EXPECT_EQ(classify(*Url::parse("https://localhost/dashboard")), Route::External);
  EXPECT_EQ(classify(*Url::parse("https://localhost:9443/dashboard")), Route::External);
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
