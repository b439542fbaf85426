#include "jsonrec.hpp"
#include "pushclient.hpp"
#include "session/session_fixture.hpp"
#include "settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::pushclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Reply;
using testing::TestService;

struct Thing {
  std::int64_t n = 0;
  static Result<Thing> decode(const nlohmann::json& v) {
    if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
    auto n = jsonrec::required_i64(v, "n");
    if (!n) return Error{n.error()};
    return Thing{n.value()};
  }
};

class ServiceCalls : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    extra_secrets = {"secret-access-token", "acc-SECRET-TOKEN", "ref-SECRET-TOKEN"};
  }

  httpclient::Client client() {
    auto c = http_client();
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

TEST_F(ServiceCalls, RefreshOutcomesAndTheirLines) {
  struct Case {
    const char* name;
    Reply reply;
    RefreshOutcome outcome;
    std::string line;  // after "pushclient: POST <url> "; empty for none
  };
  const std::vector<Case> cases = {
      {"tokens", Reply::json(R"({"access_token":"A1","refresh_token":"R2","extra":1})"), RefreshOutcome::tokens, ""},
      {"401 with a body", Reply::json(R"({"access_token":"A1","refresh_token":"R2"})", 401), RefreshOutcome::revoked,
       "status 401 (device token revoked)"},
      {"empty 200", Reply::json(""), RefreshOutcome::failed, "decode failed: "},
      {"non-JSON 200", Reply::json("<html>"), RefreshOutcome::failed, "decode failed: invalid JSON at byte 1"},
      // The parser's own message would quote the text it read: the live tokens.
      {"cut-off tokens", Reply::json(R"({"access_token":"acc-SECRET-TOKEN","refresh_token":"ref-SECRET-TOKEN)"),
       RefreshOutcome::failed, "decode failed: invalid JSON at byte 69"},
      {"tokens then garbage", Reply::json(R"({"access_token":"acc-SECRET-TOKEN"} x)"), RefreshOutcome::failed,
       "decode failed: invalid JSON at byte 37"},
      {"missing field", Reply::json(R"({"access_token":"A1"})"), RefreshOutcome::failed,
       "decode failed: missing field `refresh_token`"},
      {"number for a string", Reply::json(R"({"access_token":1,"refresh_token":"R"})"), RefreshOutcome::failed,
       "decode failed: field `access_token` is not a string"},
      {"401 with an oversized body", Reply::json(std::string(kSessionMaxBody + 1, ' '), 401),
       RefreshOutcome::revoked, "status 401 (device token revoked)"},
      {"server error", Reply::json("{}", 500), RefreshOutcome::failed, "status 500 Internal Server Error"},
      {"server error with an oversized body", Reply::json(std::string(kSessionMaxBody + 1, ' '), 500),
       RefreshOutcome::failed, "status 500 Internal Server Error"},
      {"redirect not followed", Reply{302, "", "text/plain", {{"Location", "/elsewhere"}}}, RefreshOutcome::failed,
       "status 302 Found"},
  };
  const std::string url = service.url("/api/v1/auth/refresh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reply("POST", "/api/v1/auth/refresh", c.reply);
    auto mark = err_mark();
    auto result = post_refresh(client(), url, {{"refresh_token", "R1"}});
    std::string err = err_since(mark);
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
      ASSERT_TRUE(result.tokens);
      EXPECT_EQ(result.tokens->access_token, "A1");
      EXPECT_EQ(result.tokens->refresh_token, "R2");
    } else {
      EXPECT_THAT(err, StartsWith("pushclient: POST " + url + " " + c.line));
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_FALSE(result.tokens);
    }
  }
  EXPECT_EQ(service.count("GET", "/elsewhere"), 0u);
  auto sent = service.requests("POST", "/api/v1/auth/refresh");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"R1"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "");
  EXPECT_EQ(sent[0].header("User-Agent"), "") << "no User-Agent of our own";
  EXPECT_EQ(sent[0].header("Cookie"), "");
}

TEST_F(ServiceCalls, GetAndPostDecodeSuccessAndFailQuietlyOnBadReplies) {
  const std::string url = service.url("/api/v1/thing");
  service.reply("GET", "/api/v1/thing",
                {Reply::json(R"({"n":7})"), Reply::json("not json"), Reply::json(R"({"n":1.5})"),
                 Reply::json(R"({"n":1})", 401), Reply::json(R"({"n":1})", 404)});
  auto mark = err_mark();
  auto ok = get_json<Thing>(client(), url, std::string("secret-access-token"));
  auto bad_json = get_json<Thing>(client(), url, std::nullopt);
  auto fraction = get_json<Thing>(client(), url, std::nullopt);
  std::string quiet = err_since(mark);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->n, 7);
  EXPECT_FALSE(bad_json);
  EXPECT_FALSE(fraction);
  EXPECT_EQ(quiet, "") << "undecodable replies write no line";

  mark = err_mark();
  EXPECT_FALSE(get_json<Thing>(client(), url, std::string("secret-access-token")));
  EXPECT_FALSE(get_json<Thing>(client(), url, std::nullopt));
  EXPECT_EQ(err_since(mark),
            "pushclient: GET " + url + " status 401 Unauthorized\npushclient: GET " + url + " status 404 Not Found\n");

  auto gets = service.requests("GET", "/api/v1/thing");
  ASSERT_EQ(gets.size(), 5u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer secret-access-token");
  EXPECT_EQ(gets[1].header("Authorization"), "");

  service.on("POST", "/api/v1/echo", [](const testing::Received& r) {
    return Reply::json(R"({"n":)" + std::to_string(r.body.size()) + "}");
  });
  auto posted = post_json<Thing>(client(), service.url("/api/v1/echo"), {{"b", 2}, {"a", "x"}}, std::nullopt);
  ASSERT_TRUE(posted);
  EXPECT_EQ(service.requests("POST", "/api/v1/echo")[0].body, R"({"a":"x","b":2})") << "keys in byte order";
  EXPECT_EQ(posted->n, 15);

  service.reply("POST", "/api/v1/echo", Reply::json("{}", 503));
  mark = err_mark();
  EXPECT_FALSE(post_json<Thing>(client(), service.url("/api/v1/echo"), {{"a", 1}}, std::string("tok")));
  EXPECT_EQ(err_since(mark),
            "pushclient: POST " + service.url("/api/v1/echo") + " status 503 Service Unavailable\n");
}

TEST_F(ServiceCalls, TransportFailuresTimeOutsAndOversizedRepliesAreFailures) {
  Reply hang;
  hang.hang = true;
  service.reply("POST", "/api/v1/auth/refresh", hang);
  service.reply("GET", "/api/v1/slow", hang);
  service.reply("GET", "/api/v1/big", Reply::json(std::string(kSessionMaxBody + 1, ' ')));

  auto mark = err_mark();
  // Only the calls to a silent peer run under a short limit; the oversized reply has the whole
  // normal one to arrive.
  auto refresh = with_short_limit(kHangLimit, [&] {
    return post_refresh(client(), service.url("/api/v1/auth/refresh"), {{"refresh_token", "R"}});
  });
  auto slow = with_short_limit(kHangLimit, [&] {
    return get_json<Thing>(client(), service.url("/api/v1/slow"), std::string("secret-access-token"));
  });
  auto big = get_json<Thing>(client(), service.url("/api/v1/big"), std::nullopt);
  std::string err = err_since(mark);
  EXPECT_EQ(refresh.outcome, RefreshOutcome::failed);
  EXPECT_FALSE(slow);
  EXPECT_FALSE(big);
  EXPECT_THAT(err, HasSubstr("pushclient: POST " + service.url("/api/v1/auth/refresh") + " failed: "));
  EXPECT_THAT(err, HasSubstr("pushclient: GET " + service.url("/api/v1/slow") + " failed: "));
  EXPECT_THAT(err, HasSubstr("pushclient: GET " + service.url("/api/v1/big") + " failed: reply body larger than"));

  // No one listening, and a service whose CA is not trusted.
  std::string closed = service.url("/api/v1/thing");
  service.stop();
  mark = err_mark();
  EXPECT_FALSE(get_json<Thing>(client(), closed, std::nullopt));
  EXPECT_THAT(err_since(mark), StartsWith("pushclient: GET " + closed + " failed: "));

  TestService other;
  other.reply("GET", "/api/v1/thing", Reply::json(R"({"n":1})"));
  settings::override_service_for_tests({other.origin(), ""});
  mark = err_mark();
  EXPECT_FALSE(get_json<Thing>(client(), other.url("/api/v1/thing"), std::nullopt));
  EXPECT_THAT(err_since(mark), HasSubstr(" failed: "));
  EXPECT_EQ(other.count("GET", "/api/v1/thing"), 0u);
}

}  // namespace
}  // namespace ombrix::pushclient
