// The relay thread as the program runs it: it waits for enrolment, opens the stream, reconnects
// after a refused stream with a fresh token, and runs a directive that arrives on the stream.
// One relay thread per process: this program holds this one test.
#include "grants.hpp"
#include "keychain.hpp"
#include "lib.hpp"
#include "kit/event_stream.hpp"
#include "pushclient.hpp"
#include "relay.hpp"
#include "session/session_app.hpp"
#include "support/directive_signer.hpp"
#include "support/process_probe.hpp"
#include "support/session_service.hpp"
#include "support/stderr_log.hpp"
#include "support/test_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace ombrix::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RelayThread, EnrolsStreamsReconnectsWithAFreshTokenAndRunsDirectives) {
  auto chain = std::make_shared<platform::MemoryKeychain>();
  platform::set_keychain(chain);
  // The thread lives as long as the process: what it uses is never torn down, and stays
  // reachable so that a leak check does not count it.
  static auto* service = new testing::TestService;
  static auto* endpoints = new testing::SessionEndpoints(*service);
  static auto* streams = new servicekit::EventStreams(*service, std::chrono::minutes(10));
  static auto& app = *new std::shared_ptr<pushclient::SessionApp>(std::make_shared<pushclient::SessionApp>());
  test::DirectiveSigner signer;

  char pattern[] = "/tmp/ombrix-relaythread-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = std::filesystem::canonical(pattern).string();
  grants::remember({"run_local_command", dir, Sensitivity::Execute, "echo via-stream", "chạy lệnh", 1, std::nullopt});

  // The service outlives the test: its handlers use nothing on this stack.
  static std::atomic<int> streams_opened{0};
  service->on_raw("GET", "/api/v1/me/desktop/relay/stream", [](const httplib::Request&, httplib::Response& res) {
    if (streams_opened++ == 0) {
      // A refused stream: its body looks like an event and must never be read as one.
      res.status = 401;
      res.set_content("event: directive\ndata: {\"call_id\":\"from-401\",\"directive\":{}}\n\n", "text/event-stream");
      return;
    }
    streams->serve("device", res);
  });
  service->reply("POST", "/api/v1/me/desktop/relay/result", testing::Reply::status_only(204));

  Timings t;
  t.start_delay = std::chrono::milliseconds(0);
  t.unauthenticated_retry = std::chrono::milliseconds(300);
  t.reconnect = std::chrono::milliseconds(200);
  set_timings_for_tests(t);
  testing::StderrLog err_log;  // all of it is checked for the service's secrets at the end
  spawn(app, signer.public_key_b64());

  // Not enrolled yet: no session cookie in the dashboard.
  auto until = [&](const std::function<bool()>& cond) { return app->pump_until(cond, std::chrono::seconds(60)); };
  ASSERT_TRUE(until([&] { return RUNNING.load(); }));
  // At least one turn finds no enrolment before the cookie appears.
  ASSERT_TRUE(until([&] { return err_log.since(0).find("relay: not authenticated yet") != std::string::npos; }));
  EXPECT_EQ(endpoints->enrolments(), 0u);
  endpoints->accept_session_cookie("session-cookie-secret");
  app->set_cookies({{"ombrix_rt", "session-cookie-secret", "", ""}});

  ASSERT_TRUE(until([&] { return streams_opened.load() >= 2 && streams->open_streams("device") == 1; }));
  auto opened = service->requests("GET", "/api/v1/me/desktop/relay/stream");
  ASSERT_GE(opened.size(), 2u);
  EXPECT_NE(opened[0].header("Authorization"), opened[1].header("Authorization"));
  const std::string device = pushclient::keyring_get("device_id").value_or("");
  ASSERT_EQ(device.size(), 32u);
  EXPECT_EQ(opened[1].param("device_id"), device);
  EXPECT_EQ(opened[1].param("device_name"), pushclient::device_name());
  EXPECT_FALSE(opened[1].has_param("caps"));

  ombrix_relay_core::SignedDirective d;
  d.skill_slug = "run_local_command";
  d.version_hash = "vh";
  d.audience = device;
  d.nonce = "stream-nonce";
  d.issued_at = now_unix() - 1;
  d.expires_at = now_unix() + 120;
  d.args = R"({"command":"echo via-stream","cwd":")" + dir + R"("})";
  d = signer.sign(d);
  streams->send("device", "directive", R"({"call_id":"from-stream","directive":)" + d.to_json() + "}");

  ASSERT_TRUE(until([&] { return service->count("POST", "/api/v1/me/desktop/relay/result") >= 1; }));
  auto results = service->requests("POST", "/api/v1/me/desktop/relay/result");
  ASSERT_EQ(results.size(), 1u);
  auto body = nlohmann::json::parse(results[0].body);
  EXPECT_EQ(body["call_id"], "from-stream");
  EXPECT_EQ(body["output"]["stdout"], "via-stream\n");
  EXPECT_EQ(results[0].header("Authorization"), opened[1].header("Authorization"));

  std::string err = err_log.since(0);
  EXPECT_THAT(err, HasSubstr("relay: enabled (verifying key loaded) — starting reverse-RPC client"));
  EXPECT_THAT(err, HasSubstr("relay: not authenticated yet (no device enrollment — log in first); retrying in 0s"));
  EXPECT_THAT(err, HasSubstr("relay: stream status 401 Unauthorized (url " + service->origin() +
                             "/api/v1/me/desktop/relay/stream?device_id=" + device + "&device_name="));
  EXPECT_THAT(err, HasSubstr("relay: connected — streaming directives (device " + device + ") via " + service->origin()));
  EXPECT_THAT(err, Not(HasSubstr("from-401")));
  for (const auto& secret : endpoints->secrets()) EXPECT_THAT(err, Not(HasSubstr(secret)));

  // A second start finds the relay running and adds nothing.
  spawn(app, signer.public_key_b64());
  // A key that does not decode leaves the relay off.
  const auto mark = err_log.mark();
  spawn(app, "not a key");
  EXPECT_THAT(err_log.since(mark),
              HasSubstr("relay: disabled (bad OMBRIX_DESKTOP_DIRECTIVE_PUBKEY: invalid verification key)"));

  // Quitting while a directive's command runs: the command ends with its group, its result is
  // still posted, and only then is the program free to end.
  const std::string long_command = "sleep 600 & echo $! > pid; wait";
  grants::remember({"run_local_command", dir, Sensitivity::Execute, long_command, "chạy lệnh", 1, std::nullopt});
  d.nonce = "quit-nonce";
  d.args = nlohmann::json{{"command", long_command}, {"cwd", dir}}.dump();
  d = signer.sign(d);
  streams->send("device", "directive", R"({"call_id":"at-quit","directive":)" + d.to_json() + "}");
  pid_t job = 0;
  ASSERT_TRUE(until([&] {
    std::ifstream(dir + "/pid") >> job;
    return job > 0;
  }));
  ASSERT_TRUE(test::process_alive(job));
  // As in the program: the quitting step runs on a thread of its own while the main loop turns.
  auto quitting = std::async(std::launch::async, [] { return end_for_quit(std::chrono::seconds(50)); });
  ASSERT_TRUE(until([&] { return quitting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(quitting.get());
  EXPECT_TRUE(test::dies_within(job, std::chrono::seconds(30)));
  results = service->requests("POST", "/api/v1/me/desktop/relay/result");
  ASSERT_EQ(results.size(), 2u);
  body = nlohmann::json::parse(results[1].body);
  EXPECT_EQ(body["call_id"], "at-quit");
  EXPECT_EQ(body["output"]["exit_code"], nullptr) << body.dump();
  EXPECT_EQ(body["output"]["timed_out"], false);
  err_log.release(endpoints->secrets());
}

}  // namespace
}  // namespace ombrix::relay
