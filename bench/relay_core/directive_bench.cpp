// Cost of reading and verifying one directive against libsodium's bare signature check on the
// same message; prints the ratio at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ombrix_relay_core/directive.hpp"
#include "support/directive_signer.hpp"

namespace {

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

void BM_ParseAndVerify(benchmark::State& state) {
  auto& f = fixture();
  auto verifier = ombrix_relay_core::DirectiveVerifier::from_b64(f.signer.public_key_b64());
  if (!verifier) std::abort();
  for (auto _ : state) {
    auto d = SignedDirective::parse(f.text);
    if (!d) std::abort();
    auto ok = verifier->verify(*d, kNow, d->audience, 30);
    if (!ok) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseAndVerify);

void BM_BareSignatureCheck(benchmark::State& state) {
  auto& f = fixture();
  const auto key = f.signer.public_key();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(
        reinterpret_cast<const unsigned char*>(f.raw_sig.data()),
        reinterpret_cast<const unsigned char*>(f.message.data()), f.message.size(),
        key.bytes.data());
    if (rc != 0) std::abort();
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_BareSignatureCheck);

// Console output as usual, plus the ratio of the two per-iteration times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto full = per_iteration_.find("BM_ParseAndVerify");
    auto bare = per_iteration_.find("BM_BareSignatureCheck");
    if (full != per_iteration_.end() && bare != per_iteration_.end() && bare->second > 0)
      std::printf("parse+verify / bare crypto_sign_verify_detached = %.3f\n",
                  full->second / bare->second);
  }

 private:
  std::map<std::string, double> per_iteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
