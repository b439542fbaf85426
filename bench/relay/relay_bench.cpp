// A directive from its arrival to its result posted (verification, a remembered grant, a trivial
// command, the report), against a bare HTTPS POST round trip to the same loopback service and
// against the command's own run; prints the times and the ratio.

#include "fake_app.hpp"
#include "grants.hpp"
#include "httpclient.hpp"
#include "keychain.hpp"
#include "relay.hpp"
#include "relay_run.hpp"
#include "support/directive_signer.hpp"
#include "support/test_service.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using namespace ombrix;
using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kRuns = 60;
  platform::set_keychain(std::make_shared<platform::MemoryKeychain>());
  testing::TestService service;
  service.reply("POST", "/api/v1/me/desktop/relay/result", testing::Reply::status_only(204));
  service.reply("POST", "/bare", testing::Reply::status_only(204));

  char pattern[] = "/tmp/ombrix-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = std::filesystem::canonical(pattern).string();
  grants::remember({"run_local_command", dir, relay::Sensitivity::Execute, "true", "chạy lệnh", 1, std::nullopt});

  test::DirectiveSigner signer;
  auto verifier = relay::DirectiveVerifier::from_b64(signer.public_key_b64()).value();
  relay::NonceCache nonces(relay::kNonceTtl);
  platform::FakeApp app;
  relay::Connection conn{app, verifier, nonces, "bench-token", "bench-device"};
  std::vector<std::string> frames;
  for (int i = 0; i < kRuns + 5; ++i) {
    ombrix_relay_core::SignedDirective d;
    d.skill_slug = "run_local_command";
    d.version_hash = "vh";
    d.audience = "bench-device";
    d.nonce = "bench-" + std::to_string(i);
    d.issued_at = relay::now_unix() - 1;
    d.expires_at = relay::now_unix() + 600;
    d.args = R"({"command":"true","cwd":")" + dir + R"("})";
    frames.push_back(R"({"call_id":"c)" + std::to_string(i) + R"(","directive":)" + signer.sign(d).to_json() + "}");
  }

  std::vector<std::string> frames_again;
  for (int i = 0; i < kRuns + 5; ++i) {
    ombrix_relay_core::SignedDirective d;
    d.skill_slug = "run_local_command";
    d.version_hash = "vh";
    d.audience = "bench-device";
    d.nonce = "again-" + std::to_string(i);
    d.issued_at = relay::now_unix() - 1;
    d.expires_at = relay::now_unix() + 600;
    d.args = R"({"command":"true","cwd":")" + dir + R"("})";
    frames_again.push_back(R"({"call_id":"a)" + std::to_string(i) + R"(","directive":)" + signer.sign(d).to_json() + "}");
  }

  auto client = httpclient::Client::build({}).value();
  httpclient::Request bare;
  bare.method = "POST";
  bare.url = service.url("/bare");
  bare.json_body = R"({"call_id":"c","ok":true,"output":{}})";
  bare.bearer = "bench-token";

  std::vector<double> relay_ms, post_ms, command_ms, decide_ms, tool_ms;
  const std::string tool_args = R"({"command":"true","cwd":")" + dir + R"("})";
  for (int i = 0; i < kRuns + 5; ++i) {
    double r = time_ms([&] { relay::handle_directive(conn, frames[static_cast<size_t>(i)]); });
    double p = time_ms([&] { (void)client.send(bare); });
    double c = time_ms([&] { (void)relay_run::execute("true", dir, std::chrono::seconds(10)); });
    // The same handling without the report (its nonce is new: the earlier run used another).
    double h = time_ms([&] { (void)relay::decide(conn, frames_again[static_cast<size_t>(i)]); });
    double t = time_ms([&] { (void)relay_run::run(tool_args); });
    if (i < 5) continue;  // warm-up
    relay_ms.push_back(r);
    post_ms.push_back(p);
    command_ms.push_back(c);
    decide_ms.push_back(h);
    tool_ms.push_back(t);
  }
  const size_t posted = service.count("POST", "/api/v1/me/desktop/relay/result");
  const double relay = median_ms(relay_ms), post = median_ms(post_ms), command = median_ms(command_ms);
  std::printf("directive arrival to result posted: %.2f ms (median of %d)\n", relay, kRuns);
  std::printf("bare HTTPS POST round trip:         %.2f ms\n", post);
  std::printf("the command alone (sh -c true):     %.2f ms\n", command);
  std::printf("the whole shell tool (run):         %.2f ms\n", median_ms(tool_ms));
  std::printf("handling without the report:        %.2f ms\n", median_ms(decide_ms));
  std::printf("relay overhead beyond both:         %.2f ms (goal: at most 2 ms)\n", relay - post - command);
  std::printf("ratio relay / bare POST:            %.2f\n", relay / post);
  std::printf("results posted: %zu\n", posted);
  std::filesystem::remove_all(dir);
  return posted == static_cast<size_t>(kRuns + 5) ? 0 : 1;
}
