#include "relay.hpp"
#include "settings.hpp"
#include "support/directive_signer.hpp"
#include "url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::relay {
namespace {

std::vector<std::string> drain_all(EventBuffer& buffer) {
  std::vector<std::string> got;
  drain_events(buffer, [&](const std::string& data) { got.push_back(data); });
  return got;
}

TEST(EventStream, SplitAtEveryByteOffsetDispatchesEachEventOnceInOrder) {
  const std::string stream =
      ": keep-alive\n\n"
      "event: directive\ndata: {\"n\":1}\n\n"
      "event: ping\ndata: x\n\n"
      "event:directive\ndata:{\"n\":2}\ndata:more\n\n"
      "data: no name\n\n"
      "event: directive\r\ndata: {\"n\":3}\r\n\n"
      "event: directive\ndata: unfinished";
  const std::vector<std::string> expected = {"{\"n\":1}", "{\"n\":2}\nmore", "{\"n\":3}\r"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    for (size_t second_cut = cut; second_cut <= stream.size(); second_cut += 7) {
      EventBuffer buffer;
      std::vector<std::string> got;
      for (auto piece : {stream.substr(0, cut), stream.substr(cut, second_cut - cut), stream.substr(second_cut)}) {
        buffer.append(piece);
        for (auto& d : drain_all(buffer)) got.push_back(d);
      }
      ASSERT_EQ(got, expected) << "cut at " << cut << " and " << second_cut;
      EXPECT_EQ(buffer.pending_bytes(), std::string("event: directive\ndata: unfinished").size());
    }
  }
}

TEST(EventStream, OnlyTwoLineFeedsEndAnEvent) {
  EventBuffer buffer;
  buffer.append("event: directive\r\ndata: x\r\n\r\n");
  EXPECT_TRUE(drain_all(buffer).empty());  // CR LF CR LF never ends an event
  buffer.append("\n");
  EXPECT_EQ(drain_all(buffer), std::vector<std::string>{"x"});
}

TEST(EventStream, AnOversizedEventIsDroppedUpToItsEndAndTheStreamGoesOn) {
  ::testing::internal::CaptureStderr();
  EventBuffer buffer(64);
  buffer.append("event: directive\ndata: ");
  for (int i = 0; i < 50; ++i) {
    buffer.append(std::string(40, 'x'));
    EXPECT_TRUE(drain_all(buffer).empty());
    EXPECT_LE(buffer.pending_bytes(), 64u + 40u);
  }
  buffer.append("\n");
  EXPECT_TRUE(drain_all(buffer).empty());
  buffer.append("\nevent: directive\ndata: small\n\n");
  EXPECT_EQ(drain_all(buffer), std::vector<std::string>{"small"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("relay: event larger than 64 bytes dropped up to its end"), std::string::npos) << err;
  EXPECT_EQ(err.find("relay: event larger", err.find("relay: event larger") + 1), std::string::npos);
}

TEST(EventStream, ParsingOneBlock) {
  struct Case {
    std::string block;
    std::optional<std::string> name;
    std::string data;
  } cases[] = {
      {"event: directive\ndata: a", "directive", "a"},
      {"event:directive\ndata:x", "directive", "x"},
      {"event:  directive \ndata:  x", "directive", " x"},
      {"data: a\ndata: b", std::nullopt, "a\nb"},
      {"event: directive", "directive", ""},
      {"Event: directive\ndata: a", std::nullopt, "a"},
      {"event: one\nevent: two\ndata: a", "two", "a"},
      {": comment\nid: 7\nretry: 10\ndata\ndata:", std::nullopt, ""},
      {"event: directive\r\ndata: a\r\ndata: b\r", "directive", "a\nb\r"},
      {std::string("event: directive\ndata: \xFF"), "directive", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SseEvent e = parse_sse_event(c.block);
    EXPECT_EQ(e.name, c.name) << c.block;
    EXPECT_EQ(e.data, c.data) << c.block;
  }
}

class Frames : public ::testing::Test {
 protected:
  SignedDirective directive() {
    SignedDirective d;
    d.skill_slug = "run_local_command";
    d.version_hash = "v1";
    d.audience = "dev-1";
    d.nonce = "n-1";
    d.issued_at = 1000;
    d.expires_at = 2000;
    d.args = R"({"command":"ls"})";
    return signer.sign(d);
  }
  test::DirectiveSigner signer;
};

TEST_F(Frames, ReadingCallFrames) {
  const std::string d = directive().to_json();
  auto object = read_call_frame(R"({"x":[1,2],"call_id":"c-1","directive":)" + d + "}  \r\n");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->call_id, "c-1");
  EXPECT_EQ(object->directive.args, R"({"command":"ls"})");
  auto array = read_call_frame(R"(["c-2",)" + d + "]");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->call_id, "c-2");

  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"not json", "invalid JSON at byte 0"},
      {R"({"call_id":"a","call_id":"b","directive":)" + d + "}", "duplicate field `call_id`"},
      {R"({"directive":)" + d + "}", "missing field `call_id`"},
      {R"({"call_id":"a"})", "missing field `directive`"},
      {R"(["a"])", "invalid length 1, expected struct CallFrame with 2 elements"},
      {R"({"call_id":5,"directive":)" + d + "}", "call_id: expected a string"},
      {R"("text")", "expected struct CallFrame"},
      {R"({"call_id":"a","directive":)" + d + "} x", "invalid JSON"},
  };
  for (const auto& b : bad) {
    auto got = read_call_frame(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_NE(got.error().find(b.error), std::string::npos) << got.error();
  }
}

// The signed text joins these fields with line feeds, so a field holding one could move the
// boundary between two fields under the same signature.
TEST_F(Frames, ControlCharactersInSignedTextFieldsDoNotRead) {
  for (const char* field : {"skill_slug", "version_hash", "audience", "nonce"}) {
    for (const char* control : {"\n", "\r", "\t", "\u0085", "\u007F", "\u0001"}) {
      SignedDirective d = directive();
      std::string* target = std::string(field) == "skill_slug"     ? &d.skill_slug
                            : std::string(field) == "version_hash" ? &d.version_hash
                            : std::string(field) == "audience"     ? &d.audience
                                                                   : &d.nonce;
      *target += control;
      d = signer.sign(d);
      auto got = read_call_frame(R"({"call_id":"c","directive":)" + d.to_json() + "}");
      ASSERT_FALSE(got) << field;
      EXPECT_EQ(got.error(), std::string("directive: field `") + field + "` holds a control character");
    }
  }
  // Other characters are fine.
  SignedDirective d = directive();
  d.nonce = "ñ-\u2028-é";
  EXPECT_TRUE(read_call_frame(R"({"call_id":"c","directive":)" + signer.sign(d).to_json() + "}"));
}

TEST(ResultReports, BodiesAreCompactWithSortedKeys) {
  EXPECT_EQ(result_body("c-1", Outcome{nlohmann::json{{"b", 1}, {"a", "x"}}}),
            R"({"call_id":"c-1","ok":true,"output":{"a":"x","b":1}})");
  EXPECT_EQ(result_body("c-2", Outcome{Error{"directive replay"}}),
            R"({"call_id":"c-2","error":"directive replay","ok":false})");
}

TEST(StreamRequest, TheUrlCarriesTheDeviceAndItsFormEncodedName) {
  settings::override_service_for_tests({"https://svc.test", ""});
  EXPECT_EQ(stream_url("0123abcd", "Máy của Anna", ""),
            "https://svc.test/api/v1/me/desktop/relay/stream?device_id=0123abcd&device_name=M%C3%A1y+c%E1%BB%A7a+Anna");
  EXPECT_EQ(stream_url("d", "a*b-c._~&=", "computer_use"),
            "https://svc.test/api/v1/me/desktop/relay/stream?device_id=d&device_name=a*b-c._%7E%26%3D&caps=computer_use");
  // An id the program did not make cannot add keys to the query.
  EXPECT_EQ(stream_url("x&caps=y", "n", ""),
            "https://svc.test/api/v1/me/desktop/relay/stream?device_id=x%26caps%3Dy&device_name=n");
  EXPECT_EQ(stream_caps(), "");
}

// A nonce stays refused for as long as its directive is still valid, even past the cache's life.
TEST(ReplayCache, ANonceIsKeptUntilItsDirectiveExpires) {
  NonceCache cache(kNonceTtl);
  const std::int64_t now = 10'000;
  EXPECT_FALSE(cache.mark_seen("long", now, now + 3600 + 1));
  EXPECT_FALSE(cache.mark_seen("short", now, now + 10));
  EXPECT_TRUE(cache.mark_seen("long", now + 301, now + 3601));
  EXPECT_TRUE(cache.mark_seen("long", now + 3600, now + 3601));
  EXPECT_TRUE(cache.mark_seen("short", now + 299, now + 10));  // the time-to-live still holds
  EXPECT_FALSE(cache.mark_seen("short", now + 300, now + 10));
  EXPECT_FALSE(cache.mark_seen("long", now + 3601, now + 3601));
}

}  // namespace
}  // namespace ombrix::relay
