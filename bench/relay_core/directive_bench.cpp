// Cost of reading and verifying one directive against libsodium's bare signature check on the
// same message, in batches that take turns; prints the medians and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ombrix_relay_core/directive.hpp"
#include "support/directive_signer.hpp"

#include "../common/timing.hpp"

namespace {

using ombrix::bench::median;

using ombrix_relay_core::SignedDirective;

constexpr std::int64_t kNow = 1'700'000'000;

struct Fixture {
  ombrix::test::DirectiveSigner signer;
  SignedDirective directive;
  std::string text;
  std::string message;
  std::string raw_sig;

  Fixture() {
    directive.skill_slug = "shell_command";
    directive.version_hash = "3f2a9c1e";
    directive.audience = "0b6f3a52-9d1e-4c55-8a0b-2f7e4e1d9c33";
    directive.nonce = "6c1f0d4e-22a7-4f3b-9a8e-5d0c7b1e2f90";
    directive.issued_at = kNow;
    directive.expires_at = kNow + 120;
    directive.args =
        R"({"command": "ls -la ~/Documents", "cwd": "/home/u", "timeout_secs": 60, )"
        R"("reason": "Li\u1ec7t k\u00ea t\u00e0i li\u1ec7u"})";
    directive = signer.sign(directive);
    text = directive.to_json();
    message = directive.signing_bytes();
    if (!ombrix_relay_core::decode_base64_canonical(directive.sig, raw_sig)) std::abort();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void parse_and_verify(const Fixture& f, const ombrix_relay_core::DirectiveVerifier& verifier) {
  auto d = SignedDirective::parse(f.text);
  if (!d) std::abort();
  auto ok = verifier.verify(*d, kNow, d->audience, 30);
  if (!ok) std::abort();
  benchmark::DoNotOptimize(ok);
}

void bare_signature_check(const Fixture& f, const ombrix_relay_core::PublicKey& key) {
  int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.raw_sig.data()),
                                       reinterpret_cast<const unsigned char*>(f.message.data()), f.message.size(),
                                       key.bytes.data());
  if (rc != 0) std::abort();
  benchmark::DoNotOptimize(rc);
}

// Microseconds per call over a batch.
template <typename Fn>
double batch_us(int calls, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main() {
  constexpr int kRounds = 41, kCalls = 2000;
  auto& f = fixture();
  auto verifier = ombrix_relay_core::DirectiveVerifier::from_b64(f.signer.public_key_b64());
  if (!verifier) std::abort();
  const auto key = f.signer.public_key();
  // Batches of the two sides take turns, each side first in every other round.
  std::vector<double> full, bare;
  for (int round = 0; round < kRounds + 1; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = batch_us(kCalls, [&] { parse_and_verify(f, *verifier); });
      b = batch_us(kCalls, [&] { bare_signature_check(f, key); });
    } else {
      b = batch_us(kCalls, [&] { bare_signature_check(f, key); });
      a = batch_us(kCalls, [&] { parse_and_verify(f, *verifier); });
    }
    if (round == 0) continue;  // warm-up
    full.push_back(a);
    bare.push_back(b);
  }
  const double m_full = median(full), m_bare = median(bare);
  std::printf("parse + verify a directive:           %.2f us per call (median of %d batches)\n", m_full, kRounds);
  std::printf("bare crypto_sign_verify_detached:     %.2f us per call\n", m_bare);
  std::printf("ratio parse+verify / bare check: %.3f (goal: at most 1.10)\n", m_full / m_bare);
  return 0;
}
