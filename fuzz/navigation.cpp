// The navigation classifier: any text parses as a URL or is refused, and only the service's own
// host, the sign-in hosts and the engine's blank and blob pages stay in the webview.

#include <algorithm>

#include "fuzz_check.hpp"
#include "navigation.hpp"
#include "url.hpp"

using ombrix::navigation::Route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kHost = "app.ombrix.test";
  auto url = ombrix::Url::parse(fuzz_text(data, size));
  if (!url) return 0;
  if (ombrix::navigation::classify(*url, kHost) == Route::Internal) {
    const auto& hosts = ombrix::navigation::kSignInHosts;
    FUZZ_CHECK(url->scheme == "blob" || url->scheme == "about" ||
               (url->scheme == "https" &&
                (url->host == kHost || std::find(hosts.begin(), hosts.end(), url->host) != hosts.end())));
  }
  return 0;
}
