// Deep links: any text is an ombrix link or refused, and a link's target is always a page of the
// service origin (no user, no other port, the same scheme and host).

#include "deeplink.hpp"
#include "fuzz_check.hpp"
#include "url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kOrigin = "https://app.ombrix.test";
  const std::string_view link = fuzz_text(data, size);
  auto target = ombrix::deeplink::target_url(link, kOrigin);
  if (target) {
    FUZZ_CHECK(target->starts_with(kOrigin) && target->substr(kOrigin.size()).starts_with('/'));
    auto url = ombrix::Url::parse(*target);
    FUZZ_CHECK(url && url->scheme == "https" && url->host == "app.ombrix.test");
    FUZZ_CHECK(url->user.empty() && url->password.empty() && url->port.empty());
  }
  // The same link handed over as a running instance's event.
  (void)ombrix::deeplink::urls_from_event(nlohmann::json::array({std::string(link)}));
  return 0;
}
