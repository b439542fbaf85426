// The navigation classifier: any text parses as a URL or is refused, and only the service's own
// origin, the sign-in hosts and the engine's blank and blob pages stay in the webview; the web
// process's guard, reading the origin from its text, agrees.

#include <algorithm>

#include "fuzz_check.hpp"
#include "navigation.hpp"
#include "url.hpp"
#include "web_guard.hpp"

using ombrix::navigation::Route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kOrigin = "https://app.ombrix.test:8443";
  static const ombrix::navigation::ServiceOrigin kService{"app.ombrix.test", 8443};
  const std::string_view text = fuzz_text(data, size);
  auto url = ombrix::Url::parse(text);
  if (!url) {
    FUZZ_CHECK(!ombrix::platform::guard_allows(text, kOrigin));
    return 0;
  }
  const bool internal = ombrix::navigation::classify(*url, kService) == Route::Internal;
  FUZZ_CHECK(ombrix::platform::guard_allows(text, kOrigin) == internal);
  if (internal) {
    const auto& hosts = ombrix::navigation::kSignInHosts;
    FUZZ_CHECK(url->scheme == "blob" || url->scheme == "about" ||
               (url->scheme == "https" &&
                ((url->host == kService.host && url->port == "8443") ||
                 std::find(hosts.begin(), hosts.end(), url->host) != hosts.end())));
  }
  return 0;
}
