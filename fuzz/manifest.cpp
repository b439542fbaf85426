// The update manifest and the signature text it carries. Any body reads or is refused; an offer
// is always newer than the running version and points at an https address.

#include "fuzz_check.hpp"
#include "minisign.hpp"
#include "selfupdate.hpp"
#include "url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto current = *ombrix::SemVer::parse("1.2.2");
  auto offer = ombrix::selfupdate::read_manifest(fuzz_text(data, size), current);
  if (!offer || !offer->has_value()) return 0;
  const auto& o = **offer;
  auto version = ombrix::SemVer::parse(o.version);
  FUZZ_CHECK(version && *version > current);
  auto url = ombrix::Url::parse(o.url);
  FUZZ_CHECK(url && url->scheme == "https" && !url->host.empty());
  (void)ombrix::minisign::parse_signature(o.signature);
  return 0;
}
