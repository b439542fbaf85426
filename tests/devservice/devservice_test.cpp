// The development service as a client of it sees it: the session rules over HTTPS, the directive
// stream's framing, and directives that the program's verifier accepts or refuses as the page's
// choice says.
#include "devservice.hpp"
#include "e2e/dev_client.hpp"
#include "support/stderr_log.hpp"

#include "ombrix/build_settings.hpp"
#include "ombrix_relay_core/directive.hpp"
#include "ombrix_relay_core/json_scan.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ombrix::devservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kCa(build::extra_ca_file);

// The service on a free port, with a short keep-alive so that streams show it.
class DevServiceTest : public ::testing::Test {
 protected:
  DevServiceTest() {
    err_ = std::make_unique<testing::StderrLog>();
    Options o = default_options();
    o.port = 0;
    o.keep_alive = 200ms;
    service = std::make_unique<DevService>(o);
    dev = std::make_unique<e2e::DevClient>(service->port(), kCa);
  }

  httplib::SSLClient& client() {
    if (!client_) {
      client_ = std::make_unique<httplib::SSLClient>("localhost", service->port());
      client_->set_ca_cert_path(kCa.c_str());
      client_->enable_server_certificate_verification(true);
    }
    return *client_;
  }

  httplib::Result post(const std::string& path, const json& body, const std::string& bearer = "") {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    return client().Post(path.c_str(), headers, body.dump(), "application/json");
  }

  std::string session_cookie() {
    auto page = client().Get("/dashboard");
    EXPECT_TRUE(page && page->status == 200);
    std::string cookie = page->get_header_value("Set-Cookie");
    auto start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }

  // Enrols a device and refreshes once: (device id, access token).
  std::pair<std::string, std::string> enrolled(const std::string& id = "0123456789abcdef0123456789abcdef") {
    auto e = post("/api/v1/auth/desktop/enroll",
                  {{"device_id", id}, {"device_name", "Máy thử"}, {"platform", "macos"}, {"refresh_token", session_cookie()}});
    auto r = post("/api/v1/auth/refresh", {{"refresh_token", json::parse(e->body)["device_refresh_token"]}});
    return {id, json::parse(r->body)["access_token"]};
  }

  // Nothing the service treats as a secret may reach standard error.
  void TearDown() override { err_->release(service->session().secrets()); }

  std::unique_ptr<testing::StderrLog> err_;
  std::unique_ptr<DevService> service;
  std::unique_ptr<e2e::DevClient> dev;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(DevServiceTest, SessionCookieEnrolmentSingleUseRefreshAndTheFeed) {
  auto page = client().Get("/dashboard");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Send a signed directive"), std::string::npos);
  std::string set_cookie = page->get_header_value("Set-Cookie");
  for (const char* part : {"ombrix_rt=", "; Path=/api/v1/auth", "; Secure", "; HttpOnly"})
    EXPECT_NE(set_cookie.find(part), std::string::npos) << part;
  std::string cookie = set_cookie.substr(10, set_cookie.find(';') - 10);

  const json body = {{"device_id", "dev-1"}, {"device_name", "Máy thử"}, {"platform", "macos"}};
  auto with_cookie = [&](const std::string& c) { json b = body; b["refresh_token"] = c; return b; };
  EXPECT_EQ(post("/api/v1/auth/desktop/enroll", with_cookie("not-issued"))->status, 401);
  EXPECT_EQ(post("/api/v1/auth/desktop/enroll", body)->status, 401);
  auto enrol = post("/api/v1/auth/desktop/enroll", with_cookie(cookie));
  ASSERT_EQ(enrol->status, 200);
  EXPECT_EQ(json::parse(enrol->body)["device_id"], "dev-1");
  std::string token = json::parse(enrol->body)["device_refresh_token"];

  auto first = post("/api/v1/auth/refresh", {{"refresh_token", token}});
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", token}})->status, 401) << "a refresh token is taken once";
  json tokens = json::parse(first->body);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", tokens["refresh_token"]}})->status, 200);

  auto feed = [&](const std::string& query, const std::string& bearer) {
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    return client().Get(("/api/v1/me/desktop/notifications?" + query).c_str(), h);
  };
  EXPECT_EQ(feed("since=0&device_id=dev-1", "")->status, 401);
  EXPECT_EQ(feed("since=0&device_id=dev-1", "made-up")->status, 401);
  std::int64_t id = dev->notify("Tiêu đề", "Nội dung");
  auto all = json::parse(feed("since=0&device_id=dev-1&zalo=watching", tokens["access_token"])->body);
  EXPECT_EQ(all["enabled"], true);
  ASSERT_EQ(all["items"].size(), 1u);
  EXPECT_EQ(all["items"][0]["id"], id);
  EXPECT_EQ(all["items"][0]["title"], "Tiêu đề");
  auto none = json::parse(feed("since=" + std::to_string(id) + "&device_id=dev-1", tokens["access_token"])->body);
  EXPECT_TRUE(none["items"].empty());

  auto devices = dev->get("/dev/session").body["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Máy thử");
  EXPECT_EQ(devices[0]["last_poll"]["since"], id);
  EXPECT_TRUE(devices[0]["last_poll"]["zalo"].is_null()) << "the last poll had no watch state";
}

// Reads a held-open event stream on a thread of its own.
class StreamReader {
 public:
  StreamReader(int port, const std::string& bearer) {
    thread_ = std::thread([this, port, bearer] {
      httplib::SSLClient c("localhost", port);
      c.set_ca_cert_path(kCa.c_str());
      c.enable_server_certificate_verification(true);
      httplib::Headers h;
      if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
      c.Get("/api/v1/me/desktop/relay/stream?device_id=x&device_name=M%C3%A1y+th%E1%BB%AD", h,
            [this](const httplib::Response& r) {
              std::lock_guard g(mutex_);
              status_ = r.status;
              type_ = r.get_header_value("Content-Type");
              cv_.notify_all();
              return true;
            },
            [this](const char* data, size_t n) {
              std::lock_guard g(mutex_);
              buffer_.append(data, n);
              cv_.notify_all();
              return !stop_;
            });
      std::lock_guard g(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    thread_.join();
  }

  int status() {
    std::unique_lock l(mutex_);
    cv_.wait_for(l, 30s, [&] { return status_ != 0 || ended_; });
    return status_;
  }
  std::string content_type() {
    std::lock_guard g(mutex_);
    return type_;
  }
  // The next block (up to and with its two line feeds) that is not only comments.
  std::optional<std::string> next_event() {
    std::unique_lock l(mutex_);
    while (true) {
      std::optional<std::string> found;
      bool ok = cv_.wait_for(l, 30s, [&] {
        auto end = buffer_.find("\n\n");
        if (end == std::string::npos) return ended_;
        found = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        return true;
      });
      if (!ok || !found) return std::nullopt;
      if ((*found)[0] != ':') return found;
      comments_.push_back(*found);
    }
  }
  std::vector<std::string> comments() {
    std::lock_guard g(mutex_);
    return comments_;
  }
  bool wait_ended() {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, 30s, [&] { return ended_; });
  }
  // Waits until the stream has sent this comment block.
  bool saw(const std::string& comment) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, 30s, [&] {
      return buffer_.find(comment) != std::string::npos ||
             std::find(comments_.begin(), comments_.end(), comment) != comments_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string buffer_, type_;
  std::vector<std::string> comments_;
  int status_ = 0;
  bool stop_ = false, ended_ = false;
  std::thread thread_;
};

TEST_F(DevServiceTest, StreamNeedsALiveBearer) {
  StreamReader none(service->port(), "");
  EXPECT_EQ(none.status(), 401);
  StreamReader made_up(service->port(), "made-up");
  EXPECT_EQ(made_up.status(), 401);
}

// The data of a directive block: its lines must be the event line, data lines, and the two
// closing line feeds, nothing else.
std::string frame_of(const std::string& block) {
  EXPECT_EQ(block.rfind("event: directive\n", 0), 0u) << block;
  std::string data, rest = block.substr(17, block.size() - 17 - 1);
  for (size_t start = 0; start < rest.size();) {
    size_t lf = rest.find('\n', start);
    std::string line = rest.substr(start, lf - start);
    EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
    if (!data.empty() || start > 0) data += '\n';
    data += line.substr(6);
    start = lf + 1;
  }
  return data;
}

TEST_F(DevServiceTest, DirectivesVerifyWithTheDevKeyAndEachTamperGivesItsRefusal) {
  using ombrix_relay_core::VerifyError;
  auto [device, access] = enrolled();
  auto verifier = ombrix_relay_core::DirectiveVerifier::from_b64(build::directive_pubkey);
  ASSERT_TRUE(verifier.ok());
  ASSERT_EQ(service->directives().public_key_b64(), build::directive_pubkey) << "the service signs with the dev key";
  ombrix_relay_core::NonceCache nonces(300);

  // Sent before the stream opens: it waits for the connection.
  std::string early = dev->send_directive("read_local_folder", R"({"path":"/tmp"})");
  StreamReader stream(service->port(), access);
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.content_type(), "text/event-stream");

  struct Case {
    const char* tamper;
    std::string args;
    std::optional<VerifyError> refusal;
    bool replay;
  };
  const std::vector<Case> cases = {
      {"none", "", std::nullopt, false},  // the one sent early
      {"none", "{\n  \"command\": \"uname -a\",\n  \"timeout_secs\": 30\n}", std::nullopt, false},
      {"bad_signature", R"({"path":"/tmp"})", VerifyError::BadSignature, false},
      {"other_audience", R"({"path":"/tmp"})", VerifyError::AudienceMismatch, false},
      {"expired", R"({"path":"/tmp"})", VerifyError::Expired, false},
      {"same_nonce", R"({"path":"/tmp"})", std::nullopt, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tamper);
    std::string call_id = i == 0 ? early : dev->send_directive("run_local_command", c.args, c.tamper);
    auto block = stream.next_event();
    ASSERT_TRUE(block);
    std::string data = frame_of(*block);
    auto frame = ombrix_relay_core::json_scan::parse(data);
    ASSERT_TRUE(frame.ok());
    auto members = ombrix_relay_core::json_scan::members(frame.value());
    ASSERT_TRUE(members.ok());
    ASSERT_EQ(members.value().size(), 2u);
    EXPECT_EQ(members.value()[0].key, "call_id");
    EXPECT_EQ(ombrix_relay_core::json_scan::string_value(members.value()[0].value).value(), call_id);
    auto directive = ombrix_relay_core::SignedDirective::from_value(members.value()[1].value);
    ASSERT_TRUE(directive.ok());
    if (i > 0) {
      EXPECT_EQ(directive.value().args, c.args) << "the arguments travel as written";
    }
    auto verdict = verifier.value().verify(directive.value(), now_unix(), device, 30);
    if (c.refusal) {
      ASSERT_FALSE(verdict.ok());
      EXPECT_EQ(verdict.error(), *c.refusal);
    } else {
      ASSERT_TRUE(verdict.ok()) << ombrix_relay_core::message(verdict.error());
      EXPECT_EQ(nonces.mark_seen(directive.value().nonce, now_unix()), c.replay);
    }
  }
  ASSERT_FALSE(stream.comments().empty());
  EXPECT_EQ(stream.comments()[0], ": connected\n\n");
  EXPECT_TRUE(stream.saw(": keep-alive\n\n")) << "a quiet stream sends keep-alive comments";
}

TEST_F(DevServiceTest, ANewStreamOfTheDeviceReplacesTheOldOneAndGetsTheDirectives) {
  auto [device, access] = enrolled();
  StreamReader old_stream(service->port(), access);
  ASSERT_EQ(old_stream.status(), 200);
  ASSERT_TRUE(old_stream.saw(": connected\n\n"));
  StreamReader new_stream(service->port(), access);
  ASSERT_EQ(new_stream.status(), 200);
  EXPECT_TRUE(old_stream.wait_ended()) << "the replaced stream ends";
  std::string call = dev->send_directive("read_local_folder", "{}");
  auto block = new_stream.next_event();
  ASSERT_TRUE(block);
  EXPECT_NE(block->find(call), std::string::npos);
  auto connections = dev->get("/dev/relay").body["connections"];
  EXPECT_EQ(connections[device]["open"], true);
}

TEST_F(DevServiceTest, ResultsNeedABearerAndAreListedWithTheirCall) {
  auto [device, access] = enrolled();
  EXPECT_EQ(dev->post("/dev/relay/directive", {{"tool", "read_local_folder"}, {"tamper", "same_nonce"}}).status, 409)
      << "no nonce to reuse yet";
  EXPECT_EQ(dev->post("/dev/relay/directive", {{"tool", "read_local_folder"}, {"args", "{not json"}}).status, 400);
  std::string call = dev->send_directive("read_local_folder", "");
  json result = {{"call_id", call}, {"error", "directive rejected: directive expired"}, {"ok", false}};
  EXPECT_EQ(post("/api/v1/me/desktop/relay/result", result)->status, 401);
  EXPECT_EQ(post("/api/v1/me/desktop/relay/result", result, access)->status, 200);
  auto listed = dev->wait_for_result(call, 10s);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["tool"], "read_local_folder");
  EXPECT_EQ((*listed)["args"], "{}") << "empty arguments are sent as an empty object";
  EXPECT_EQ((*listed)["result"]["error"], "directive rejected: directive expired");
}

TEST_F(DevServiceTest, TheDashboardRunsACommandAndShowsItsResult) {
  auto page = client().Get("/dashboard");
  ASSERT_TRUE(page && page->status == 200);
  for (const char* piece : {"id=\"panel-command\"", "id=\"command-text\"", "id=\"command-run\"",
                            "tool: 'run_local_command'", "id=\"command-output\""})
    EXPECT_NE(page->body.find(piece), std::string::npos) << piece;
  // What the panel sends: the command and its folder as the arguments of run_local_command.
  auto [device, access] = enrolled();
  json args = {{"command", "uname -a"}, {"cwd", "/tmp"}};
  std::string call = dev->send_directive("run_local_command", args.dump());
  json output = {{"cwd", "/tmp"}, {"exit_code", 0}, {"stderr", ""}, {"stderr_truncated", false},
                 {"stdout", "Linux\n"}, {"stdout_truncated", false}, {"timed_out", false}};
  EXPECT_EQ(post("/api/v1/me/desktop/relay/result", {{"call_id", call}, {"ok", true}, {"output", output}}, access)->status,
            200);
  auto listed = dev->wait_for_result(call, 10s);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["output"]["stdout"], "Linux\n");
}

TEST_F(DevServiceTest, ASecondServiceOnTheSamePortIsRefusedNamingThePort) {
  Options o = default_options();
  o.port = service->port();
  try {
    DevService second(o);
    ADD_FAILURE() << "a second service started on a port in use";
  } catch (const servicekit::PortInUse& e) {
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(service->port()) + " is already in use");
  }
}

}  // namespace
}  // namespace ombrix::devservice
