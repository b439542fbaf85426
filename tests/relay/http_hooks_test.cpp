#include "httpclient.hpp"
#include "ombrix/build_settings.hpp"
#include "relay_run.hpp"
#include "settings.hpp"
#include "support/process_probe.hpp"
#include "support/test_service.hpp"
#include "url.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <fstream>
#include <thread>

#include <unistd.h>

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

// A kept client: one connection for a series of requests, a handle of its own for each request
// at the same time, and a fresh connection after a transfer that failed.
TEST(HttpHooks, AKeptClientReusesItsConnectionsAndReplacesABrokenOne) {
  testing::TestService service;
  service.on_raw("GET", "/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  Reply hang;
  hang.hang = true;
  service.reply("GET", "/hang", hang);
  // Answers once both requests of a pair are inside the service (or the ceiling passes).
  std::mutex lock;
  std::condition_variable cv;
  int inside = 0;
  service.on_raw("GET", "/pair", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock held(lock);
    ++inside;
    cv.notify_all();
    const bool both = cv.wait_for(held, std::chrono::seconds(60), [&] { return inside >= 2; });
    res.set_content(both ? "both" : "alone", "text/plain");
  });

  httpclient::Limits limits;
  limits.total = std::chrono::seconds(90);
  limits.reuse_connection = true;
  auto client = httpclient::Client::build(limits);
  ASSERT_TRUE(client);
  auto port = [&](const httpclient::Client& c) {
    httpclient::Request r;
    r.url = service.url("/port");
    auto reply = c.send(r);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string("failed");
  };
  const std::string first = port(*client);
  // Copies, also with other limits, share the connection.
  EXPECT_EQ(port(*client), first);
  EXPECT_EQ(port(httpclient::Client(*client)), first);
  EXPECT_EQ(port(client->with_limits({.total = std::chrono::seconds(2)})), first);
  EXPECT_EQ(client->handles_made(), 1u);

  // Two requests at once each get a handle; neither waits for the other.
  std::string answers[2];
  {
    std::thread a([&] {
      httpclient::Request r;
      r.url = service.url("/pair");
      auto reply = client->send(r);
      answers[0] = reply ? reply->body : reply.error();
    });
    httpclient::Request r;
    r.url = service.url("/pair");
    auto reply = client->send(r);
    answers[1] = reply ? reply->body : reply.error();
    a.join();
  }
  EXPECT_EQ(answers[0], "both");
  EXPECT_EQ(answers[1], "both");
  EXPECT_EQ(client->handles_made(), 2u);

  // A transfer that fails takes its connection with it; the next request connects anew.
  httpclient::Request stuck;
  stuck.url = service.url("/hang");
  auto failed = client->with_limits({.total = std::chrono::milliseconds(1500)}).send(stuck);
  EXPECT_FALSE(failed);
  std::set<std::string> later;
  for (int i = 0; i < 3; ++i) later.insert(port(*client));
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(later.count("failed"), 0u);
  // A client that keeps nothing connects for every request.
  auto fresh = httpclient::Client::build({.total = std::chrono::seconds(30)});
  ASSERT_TRUE(fresh);
  std::set<std::string> fresh_ports;
  for (int i = 0; i < 3; ++i) fresh_ports.insert(port(*fresh));
  EXPECT_EQ(fresh_ports.size(), 3u);
}

// The extra CA file is read once for all connections, and again when it changes: a broken file
// fails the next connection, a mended one is trusted again.
TEST(HttpHooks, TheExtraCaFileIsReadAgainWhenItChanges) {
  testing::TestService service;
  service.reply("GET", "/ok", Reply::json("ok"));
  const auto folder = std::filesystem::temp_directory_path() / ("ombrix-extra-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string ca = (folder / "ca.pem").string();
  std::string good;
  {
    std::ifstream in(testing::TestService::ca_file(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto put = [&](const std::string& content) {
    std::ofstream out(ca, std::ios::binary | std::ios::trunc);
    out << content;
  };
  put(good);
  settings::override_service_for_tests({service.origin(), ca});
  // A client that keeps nothing: every request sets up a new connection and its trust store.
  auto client = httpclient::Client::build({.total = std::chrono::seconds(30)});
  ASSERT_TRUE(client);
  struct Case {
    std::string content;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {good, true},
      {good, true},
      {"not a certificate\n", false},
      {good, true},
      {"", false},
      {good.substr(0, good.size() / 2), false},
      {good, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    put(cases[i].content);
    httpclient::Request r;
    r.url = service.url("/ok");
    auto reply = client->send(r);
    EXPECT_EQ(reply.ok(), cases[i].trusted) << "case " << i;
    if (!reply) {
      EXPECT_NE(reply.error().find("cannot load the extra CA file"), std::string::npos) << reply.error();
    } else {
      EXPECT_EQ(reply->body, "ok");
    }
  }
  settings::override_service_for_tests({service.origin(), testing::TestService::ca_file()});
  std::filesystem::remove_all(folder);
}

// A kept client trusts what the extra CA file holds now: a CA taken out of it is not trusted by
// the next request, neither through a kept connection nor through a resumed TLS session.
TEST(HttpHooks, AKeptClientStopsTrustingACaRemovedFromTheExtraCaFile) {
  testing::TestService service;
  service.reply("GET", "/ok", Reply::json("ok"));
  const auto folder = std::filesystem::temp_directory_path() / ("ombrix-kept-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string ca = (folder / "ca.pem").string();
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string service_ca = read(testing::TestService::ca_file());
  const std::string other_ca = read(std::string(build::extra_ca_file));  // the dev service's CA
  ASSERT_FALSE(other_ca.empty());
  ASSERT_NE(other_ca, service_ca);
  auto put = [&](const std::string& content) {
    std::ofstream out(ca, std::ios::binary | std::ios::trunc);
    out << content;
  };
  put(service_ca);
  settings::override_service_for_tests({service.origin(), ca});
  httpclient::Limits limits;
  limits.total = std::chrono::seconds(30);
  limits.reuse_connection = true;
  auto client = httpclient::Client::build(limits);
  ASSERT_TRUE(client);
  struct Case {
    std::string content;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {service_ca, true},  {service_ca, true},  {other_ca, false},           {other_ca, false},
      {service_ca, true},  {other_ca + service_ca, true}, {other_ca, false}, {service_ca, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    put(cases[i].content);
    httpclient::Request r;
    r.url = service.url("/ok");
    auto reply = client->send(r);
    EXPECT_EQ(reply.ok(), cases[i].trusted) << "case " << i << ": " << (reply ? reply->body : reply.error());
  }
  settings::override_service_for_tests({service.origin(), testing::TestService::ca_file()});
  std::filesystem::remove_all(folder);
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
