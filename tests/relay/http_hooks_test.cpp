#include "httpclient.hpp"
#include "relay_run.hpp"
#include "support/process_probe.hpp"
#include "support/test_service.hpp"
#include "url.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace ombrix {
namespace {

using testing::Reply;

TEST(HttpHooks, TheStatusIsKnownBeforeTheBodyAndAStopReadsNone) {
  testing::TestService service;
  service.reply("GET", "/refused", Reply::json("event: directive\ndata: x\n\n", 401));
  service.reply("GET", "/fine", Reply::json("abc"));
  auto client = httpclient::Client::build({});
  ASSERT_TRUE(client);
  struct Case {
    std::string path;
    long status;
    std::string reason;
    bool go_on;
    std::string body_seen;
  } cases[] = {{"/refused", 401, "Unauthorized", false, ""}, {"/fine", 200, "OK", true, "abc"}};
  for (const auto& c : cases) {
    long seen_status = 0;
    std::string seen_reason, body;
    httpclient::Request r;
    r.url = service.url(c.path);
    r.on_headers = [&](long status, const std::string& reason) {
      seen_status = status;
      seen_reason = reason;
      EXPECT_TRUE(body.empty());
      return status == 200;
    };
    r.on_data = [&](std::string_view bytes) {
      body += bytes;
      return true;
    };
    auto reply = client->send(r);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(seen_status, c.status);
    EXPECT_EQ(seen_reason, c.reason);
    EXPECT_EQ(body, c.body_seen);
    EXPECT_EQ(reply->status_text(), std::to_string(c.status) + " " + c.reason);
  }
}

TEST(HttpHooks, ARawBodyGoesWithItsOwnContentType) {
  testing::TestService service;
  service.reply("POST", "/upload", Reply::status_only(204));
  auto client = httpclient::Client::build({});
  httpclient::Request r;
  r.method = "POST";
  r.url = service.url("/upload");
  r.raw_body = httpclient::Request::RawBody{"application/octet-stream", std::string("a\0b\xFF", 4)};
  auto reply = client->send(r);
  ASSERT_TRUE(reply) << reply.error();
  auto got = service.requests("POST", "/upload");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[0].body, std::string("a\0b\xFF", 4));
  // A content type cannot smuggle a header of its own.
  r.raw_body->content_type = "text/plain\r\nX-Evil: 1";
  auto refused = client->send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(service.count("POST", "/upload"), 1u);
}

TEST(HttpHooks, ReasonPhrasesStandInWhenTheServerSendsNone) {
  httpclient::Response r;
  for (auto [code, text] : {std::pair<long, const char*>{401, "401 Unauthorized"},
                            {404, "404 Not Found"},
                            {503, "503 Service Unavailable"},
                            {429, "429 Too Many Requests"},
                            {299, "299"}}) {
    r.status = code;
    EXPECT_EQ(r.status_text(), text);
  }
  r.status = 500;
  r.reason = "Boom";
  EXPECT_EQ(r.status_text(), "500 Boom");
}

TEST(FormEncoding, SpaceIsPlusAndEveryOtherByteEscaped) {
  EXPECT_EQ(form_encode("Máy của Anna"), "M%C3%A1y+c%E1%BB%A7a+Anna");
  EXPECT_EQ(form_encode("aZ09*-._~ +&=/"), "aZ09*-._%7E+%2B%26%3D%2F");
  EXPECT_EQ(form_encode(""), "");
}

// A command still running when the program quits does not outlive it.
TEST(RunningCommands, AreKilledWithTheirGroupAtQuit) {
  char pattern[] = "/tmp/ombrix-quit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::atomic<bool> done{false};
  Result<nlohmann::json> record = Error{""};
  std::thread runner([&] {
    record = relay_run::execute("sleep 3001 & echo $! > pid; wait", dir, std::chrono::seconds(600));
    done = true;
  });
  pid_t pid = 0;
  for (int i = 0; i < 600 && pid == 0; ++i) {
    std::ifstream(dir + "/pid") >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test::process_alive(pid));
  relay_run::kill_running();
  EXPECT_TRUE(test::dies_within(pid, std::chrono::seconds(30)));
  runner.join();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["timed_out"], false);
  relay_run::kill_running();  // nothing running: nothing happens
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrix
