// The directive reader and verifier: a call frame from the stream and a bare directive, checked
// against a fixed key. Any text reads or is refused; what reads comes back the same from its own
// JSON form.

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "fuzz_check.hpp"
#include "relay.hpp"

using ombrix::relay::SignedDirective;
using ombrix_relay_core::DirectiveVerifier;

namespace {

// The public half of a fixed seed (every byte 0x2a); fuzz/corpus/directive holds texts it signed.
const DirectiveVerifier& verifier() {
  static const DirectiveVerifier v = [] {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    std::fill(std::begin(seed), std::end(seed), 0x2a);
    crypto_sign_seed_keypair(pk, sk, seed);
    char b64[sodium_base64_ENCODED_LEN(sizeof pk, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    auto checked = DirectiveVerifier::from_b64(b64);
    FUZZ_CHECK(checked);
    return checked.value();
  }();
  return v;
}

void check(const SignedDirective& d) {
  (void)verifier().verify(d, 1700000030, "dev-1", 60);
  auto again = SignedDirective::parse(d.to_json());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->signing_bytes() == d.signing_bytes());
  FUZZ_CHECK(again->sig == d.sig && again->args == d.args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  if (auto frame = ombrix::relay::read_call_frame(text)) check(frame->directive);
  if (auto d = SignedDirective::parse(text)) check(*d);
  return 0;
}
