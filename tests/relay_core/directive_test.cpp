#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "ombrix/build_settings.hpp"
#include "ombrix_relay_core/directive.hpp"
#include "support/directive_signer.hpp"

namespace ombrix_relay_core {
namespace {

using ombrix::test::DirectiveSigner;

constexpr std::int64_t kNow = 1'700'000'000;

SignedDirective base_directive() {
  SignedDirective d;
  d.skill_slug = "local_file_upload";
  d.version_hash = "v1hash";
  d.audience = "device-1";
  d.nonce = "nonce-1";
  d.issued_at = kNow;
  d.expires_at = kNow + 60;
  d.args = R"({"path": "/tmp/a.txt"})";
  return d;
}

// Sets one of the unused low bits of the signature's last data character.
void dirty_trailing_bits(std::string& sig) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  sig[85] = alphabet[alphabet.find(sig[85]) ^ 1];
}

std::string verdict(const Checked<void>& r) {
  return r ? "valid" : std::string(message(r.error()));
}

TEST(Directive, SigningBytesAreTheEightLines) {
  SignedDirective d = base_directive();
  d.issued_at = -5;
  d.expires_at = 1700000060;
  EXPECT_EQ(d.signing_bytes(),
            "ombrix-directive-v1\nlocal_file_upload\nv1hash\ndevice-1\nnonce-1\n-5\n1700000060\n"
            "cXIUQp3P9xb9pLm98tGvleYL5yJCD4rTqFrNDokXw0g");
  d.args = "null";
  d.issued_at = 0;
  EXPECT_EQ(d.signing_bytes(),
            "ombrix-directive-v1\nlocal_file_upload\nv1hash\ndevice-1\nnonce-1\n0\n1700000060\n"
            "dCNOmK/nSY+12vHzasLXiswzlGT5UHA7jAGYkvmCuQs");
}

TEST(Directive, VerifyMessagesAreFixed) {
  const std::pair<VerifyError, std::string_view> table[] = {
      {VerifyError::MissingField, "directive missing required field"},
      {VerifyError::BadTimestamps, "directive has invalid timestamps"},
      {VerifyError::BadSignature, "directive signature invalid"},
      {VerifyError::Expired, "directive expired"},
      {VerifyError::NotYetValid, "directive not yet valid"},
      {VerifyError::AudienceMismatch, "directive audience mismatch"},
      {VerifyError::InvalidKey, "invalid verification key"},
  };
  for (auto [e, text] : table) EXPECT_EQ(message(e), text);
}

// Each case edits the directive before it is signed (`before`), after it is signed (`after`,
// i.e. tampering), and verifies at `now` with skew 30 against `audience`.
TEST(Directive, VerifyFollowsTheOrderOfChecks) {
  DirectiveSigner signer;
  using Edit = std::function<void(SignedDirective&)>;
  const Edit none = [](SignedDirective&) {};
  // Still well-formed Base64 of 64 bytes, but no longer the signature of this text.
  const Edit bad_sig = [](SignedDirective& d) { d.sig[0] = d.sig[0] == 'A' ? 'B' : 'A'; };
  struct Case {
    const char* name;
    Edit before, after;
    std::int64_t now;
    std::string audience;
    std::string expected;
  } cases[] = {
      {"fresh", none, none, kNow, "device-1", "valid"},
      {"empty expected audience skips the check", none, none, kNow, "", "valid"},
      {"expires_at itself is still valid", none, none, kNow + 60, "device-1", "valid"},
      {"one second after expiry", none, none, kNow + 61, "device-1", "directive expired"},
      {"issued 30 s ahead", none, none, kNow - 30, "device-1", "valid"},
      {"issued 31 s ahead", none, none, kNow - 31, "device-1", "directive not yet valid"},
      {"empty nonce before signature work", [](auto& d) { d.nonce = ""; }, bad_sig, kNow,
       "device-1", "directive missing required field"},
      {"empty slug", [](auto& d) { d.skill_slug = ""; }, none, kNow, "device-1",
       "directive missing required field"},
      {"empty version hash", [](auto& d) { d.version_hash = ""; }, none, kNow, "device-1",
       "directive missing required field"},
      {"empty audience", [](auto& d) { d.audience = ""; }, none, kNow, "", "directive missing required field"},
      {"empty field beats bad timestamps", [](auto& d) { d.audience = ""; d.issued_at = 0; }, none,
       kNow, "", "directive missing required field"},
      {"issued_at 0 with bad signature", [](auto& d) { d.issued_at = 0; }, bad_sig, kNow,
       "device-1", "directive has invalid timestamps"},
      {"negative issued_at", [](auto& d) { d.issued_at = -1; }, none, kNow, "device-1",
       "directive has invalid timestamps"},
      {"expires_at equal to issued_at", [](auto& d) { d.expires_at = d.issued_at; }, bad_sig,
       kNow, "device-1", "directive has invalid timestamps"},
      {"expired and badly signed", none, bad_sig, kNow + 1000, "device-1",
       "directive signature invalid"},
      {"signed for another device", none, none, kNow, "device-2", "directive audience mismatch"},
      {"badly signed for another device", none, bad_sig, kNow, "device-2",
       "directive signature invalid"},
      {"signature without padding", none,
       [](auto& d) { d.sig.erase(d.sig.size() - 2); }, kNow, "device-1",
       "directive signature invalid"},
      {"signature with a line break", none, [](auto& d) { d.sig.insert(40, "\n"); }, kNow,
       "device-1", "directive signature invalid"},
      {"signature with a trailing line feed", none, [](auto& d) { d.sig += "\n"; }, kNow,
       "device-1", "directive signature invalid"},
      {"signature with non-zero trailing bits", none,
       [](auto& d) { dirty_trailing_bits(d.sig); }, kNow, "device-1",
       "directive signature invalid"},
      {"63-byte signature", none,
       [](auto& d) { d.sig = DirectiveSigner::b64(reinterpret_cast<const unsigned char*>(
                                                      std::string(63, 'x').data()), 63); },
       kNow, "device-1", "directive signature invalid"},
      {"empty signature", none, [](auto& d) { d.sig.clear(); }, kNow, "device-1",
       "directive signature invalid"},
      {"args re-spaced after signing", none, [](auto& d) { d.args = R"({"path":"/tmp/a.txt"})"; },
       kNow, "device-1", "directive signature invalid"},
      {"null args", [](auto& d) { d.args = "null"; }, none, kNow, "device-1", "valid"},
      {"far-future now does not overflow", none, none, std::numeric_limits<std::int64_t>::max(),
       "device-1", "directive expired"},
      {"now plus skew past the 64-bit range does not wrap",
       [](auto& d) { d.issued_at = std::numeric_limits<std::int64_t>::max() - 1;
                     d.expires_at = std::numeric_limits<std::int64_t>::max(); },
       none, std::numeric_limits<std::int64_t>::max() - 10, "device-1", "valid"},
  };
  for (const auto& c : cases) {
    SignedDirective d = base_directive();
    c.before(d);
    d = signer.sign(d);
    c.after(d);
    EXPECT_EQ(verdict(d.verify(signer.public_key(), c.now, 30, c.audience)), c.expected) << c.name;
  }
}

TEST(Directive, DirtyTrailingBitsAloneMakeTheSignatureNonCanonical) {
  // Guards the table above: the altered character differs only in bits that carry no data.
  DirectiveSigner signer;
  SignedDirective d = signer.sign(base_directive());
  std::string canonical, altered;
  ASSERT_TRUE(decode_base64_canonical(d.sig, canonical));
  dirty_trailing_bits(d.sig);
  ASSERT_NE(d.sig, signer.sign(base_directive()).sig);
  EXPECT_FALSE(decode_base64_canonical(d.sig, altered));
}

TEST(Directive, ParsedTextVerifiesWithEscapesDecodedAndExtraKeysIgnored) {
  DirectiveSigner signer;
  SignedDirective d = base_directive();
  d.nonce = "n\xC3\xA9/1";  // "né/1": the wire form escapes it, the signed text does not
  d.args = "[1, {\"k\" : \"v\"}]";
  d = signer.sign(d);
  const std::string text = R"({"extra": {"x": [1,2]}, "skill_slug": "local_file_upload",
    "version_hash": "v1hash", "audience": "device-1", "nonce": "n\u00e9\/1",
    "issued_at": 1700000000, "expires_at": 1700000060,
    "args":   [1, {"k" : "v"}]  , "sig": ")" + d.sig + R"(", "zzz": null})";
  auto parsed = SignedDirective::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->args, "[1, {\"k\" : \"v\"}]");
  EXPECT_EQ(parsed->nonce, d.nonce);
  EXPECT_EQ(verdict(parsed->verify(signer.public_key(), kNow, 30, "device-1")), "valid");

  // The array form carries the same values.
  const std::string array = R"(["local_file_upload","v1hash","device-1","n\u00e9\/1",1700000000,)"
                            R"(1700000060,[1, {"k" : "v"}],")" + d.sig + R"("])";
  auto from_array = SignedDirective::parse(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(verdict(from_array->verify(signer.public_key(), kNow, 30, "device-1")), "valid");

  // to_json writes a text that reads back to the same record.
  auto again = SignedDirective::parse(d.to_json());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->signing_bytes(), d.signing_bytes());
  EXPECT_EQ(again->sig, d.sig);
}

TEST(Directive, PublicKeyDecoding) {
  DirectiveSigner signer;
  const std::string good = signer.public_key_b64();
  ASSERT_EQ(good.size(), 44u);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "\n", false},
      {good.substr(0, 43), false},                                  // no padding
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // y = 2 is not on the curve
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // the neutral point, small order
      {"", false},
      {good.substr(0, 40) + "AAAAAAA=", false},                     // 33 bytes
      {" " + good, false},
  };
  for (const auto& c : cases) {
    auto key = parse_pubkey_b64(c.text);
    EXPECT_EQ(key.ok(), c.ok) << c.text;
    if (!key) {
      EXPECT_EQ(key.error(), VerifyError::InvalidKey);
    }
    auto verifier = DirectiveVerifier::from_b64(c.text);
    EXPECT_EQ(verifier.ok(), c.ok) << c.text;
  }
}

TEST(Directive, BuiltInKeyDecodes) {
  EXPECT_TRUE(DirectiveVerifier::from_b64(ombrix::build::directive_pubkey));
}

TEST(Directive, VerifierUsesItsKey) {
  DirectiveSigner signer, other;
  auto verifier = DirectiveVerifier::from_b64(signer.public_key_b64());
  ASSERT_TRUE(verifier);
  const SignedDirective mine = signer.sign(base_directive());
  const SignedDirective theirs = other.sign(base_directive());
  EXPECT_EQ(verdict(verifier->verify(mine, kNow, "device-1", 30)), "valid");
  EXPECT_EQ(verdict(verifier->verify(theirs, kNow, "device-1", 30)), "directive signature invalid");
  EXPECT_EQ(verdict(verifier->verify(mine, kNow - 31, "device-1", 30)), "directive not yet valid");
  EXPECT_EQ(verdict(verifier->verify(mine, kNow - 31, "device-1", 31)), "valid");
}

TEST(NonceCache, ReplayWindowAndSweep) {
  NonceCache cache(300);
  EXPECT_FALSE(cache.mark_seen("a", 1000));
  EXPECT_TRUE(cache.mark_seen("a", 1000));
  EXPECT_TRUE(cache.mark_seen("a", 1299));  // a replay changes nothing
  EXPECT_FALSE(cache.mark_seen("b", 1100));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.mark_seen("a", 1300));  // expired at 1300: accepted again, new expiry
  EXPECT_TRUE(cache.mark_seen("a", 1599));
  EXPECT_FALSE(cache.mark_seen("a", 1600));
  EXPECT_EQ(cache.size(), 1u);  // "b" (expiry 1400) was swept when "a" was recorded
  EXPECT_FALSE(cache.mark_seen("c", std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(cache.mark_seen("c", std::numeric_limits<std::int64_t>::max() - 1));
}

TEST(NonceCache, TimeToLiveDefault) {
  for (std::int64_t ttl : {0, -5}) {
    NonceCache cache(ttl);
    EXPECT_EQ(cache.ttl(), 150);
    EXPECT_FALSE(cache.mark_seen("n", 0));
    EXPECT_TRUE(cache.mark_seen("n", 149));
    EXPECT_FALSE(cache.mark_seen("n", 150));
  }
  EXPECT_EQ(NonceCache(300).ttl(), 300);
}

}  // namespace
}  // namespace ombrix_relay_core
