// The bridge's line protocol: locating and starting the bridge, requests and replies, routing,
// reading the output, against the stand-in bridge.

#include "zalo_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

#include <fstream>

namespace ombrix::test {
namespace {

using nlohmann::json;

class ProtocolTest : public ZaloTest {};

TEST_F(ProtocolTest, LocatesTheBridgeBesideTheExecutable) {
  auto dir = std::filesystem::temp_directory_path() / ("zalo-locate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string exe = (dir / "ombrix-desktop").string();
  auto missing = rz::locate_bridge_beside(exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), rz::kMissingBridge);
  EXPECT_FALSE(rz::locate_bridge_beside("ombrix-desktop"));  // no folder
  EXPECT_FALSE(rz::locate_bridge_beside(""));

  std::ofstream(dir / "ombrix-zalo.exe") << "x";
  auto exe_only = rz::locate_bridge_beside(exe);
  ASSERT_TRUE(exe_only);
  EXPECT_EQ(*exe_only, (dir / "ombrix-zalo.exe").string());

  std::filesystem::create_directories(dir / "ombrix-zalo");  // a folder is not the bridge
  EXPECT_EQ(*rz::locate_bridge_beside(exe), (dir / "ombrix-zalo.exe").string());
  std::filesystem::remove(dir / "ombrix-zalo");
  std::ofstream(dir / "ombrix-zalo") << "x";
  EXPECT_EQ(*rz::locate_bridge_beside(exe), (dir / "ombrix-zalo").string());
  std::filesystem::remove_all(dir);
}

// Routing without a bridge: what reaches a waiting request, what becomes an event.
TEST_F(ProtocolTest, RoutesRepliesAndEvents) {
  rz::SessionShared s;
  auto slot = std::make_shared<rz::ReplySlot>();
  s.pending["7"] = slot;
  rz::LAST_CLOSE_CODE = 0;

  struct Case {
    std::string line;
    bool queued;
  };
  const Case cases[] = {
      {"", false},
      {"    ", false},
      {"{\"event\":\"a\"} {\"event\":\"b\"}", false},  // two values on one line
      {"{\"event\":", false},
      {"not json", false},
      {"{\"id\":\"99\",\"result\":{}}", false},  // nobody waits: dropped, never an event
      {"{\"id\":7,\"event\":\"x\"}", true},      // a numeric id is not a reply
      {"  {\"event\":\"listener_connected\"}  ", true},
      {"[1,2]", true},
  };
  for (const Case& c : cases) {
    rz::route_line(c.line, s);
    auto got = s.events.recv(0ms);
    EXPECT_EQ(got.has_value(), c.queued) << c.line;
  }
  rz::route_line("{\"id\":\"7\",\"result\":{\"ok\":true}}", s);
  EXPECT_TRUE(s.pending.empty());
  ASSERT_TRUE(slot->value);
  EXPECT_EQ((*slot->value)["result"]["ok"], true);
  EXPECT_FALSE(s.events.recv(0ms));
}

// Handling a value recurses once per level of nesting: a line nested deeper than the reader
// allows goes nowhere, like any broken line, and ordinary depths still route.
TEST_F(ProtocolTest, DeeplyNestedLinesGoNowhere) {
  rz::SessionShared s;
  auto slot = std::make_shared<rz::ReplySlot>();
  s.pending["7"] = slot;
  auto nested = [](const std::string& head, std::size_t depth) {
    return head + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::string login = R"({"event":"login_info","imei":"i","userAgent":"u","cookie":)";
  rz::route_line(nested(login, 200000), s);
  EXPECT_FALSE(s.events.recv(0ms));
  rz::route_line(nested(R"({"id":"7","result":)", 200000), s);
  EXPECT_FALSE(slot->value);
  EXPECT_EQ(s.pending.size(), 1u) << "the request still waits";

  rz::route_line(nested(login, 999), s);
  EXPECT_TRUE(s.events.recv(0ms));
  rz::route_line(nested(R"({"id":"7","result":)", 999), s);
  EXPECT_TRUE(slot->value);
}

TEST_F(ProtocolTest, CloseCodeIsTakenOnlyFromANonNegativeInteger) {
  rz::SessionShared s;
  struct Case {
    std::string code;
    std::uint64_t expect;
  };
  const Case cases[] = {{"3000", 3000}, {"-1", 3000}, {"1006.5", 3000}, {"\"1006\"", 3000}, {"1006", 1006}, {"0", 0}};
  rz::LAST_CLOSE_CODE = 0;
  for (const Case& c : cases) {
    rz::route_line("{\"event\":\"listener_closed\",\"code\":" + c.code + "}", s);
    EXPECT_EQ(rz::LAST_CLOSE_CODE.load(), c.expect) << c.code;
    EXPECT_TRUE(s.events.recv(0ms)) << "queued after the code is stored";
  }
}

TEST_F(ProtocolTest, RequestsCarryCountingIdsAndRepliesReachTheirCallers) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  std::size_t seen = 0;
  // Sends one request, answers it from the bridge with `reply` (its id filled in) and gives the
  // outcome and the line the bridge read.
  auto exchange = [&](json params, json reply) {
    auto pending = std::async(std::launch::async, [&] { return session->request("ping", params, 20s); });
    auto lines = control.wait_stdin(0, ++seen);
    std::string line = lines.size() >= seen ? lines[seen - 1] : "";
    reply["id"] = json::parse(line, nullptr, false).value("id", "");
    control.write_line(0, reply);
    return std::make_pair(pending.get(), line);
  };

  auto [first, line] = exchange({{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}, {{"result", {{"v", 1}}}});
  ASSERT_TRUE(first) << first.error();
  // Compact, keys in byte order at every level; ids count from 1.
  EXPECT_EQ(line, R"({"id":"1","method":"ping","params":{"a":{"y":2,"z":1},"b":1}})");
  auto [second, line2] = exchange(json::object(), {{"result", {{"v", 1}}}});
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(line2)["id"], "2");

  // Replies whose "error" is not a string are successes; a string error is the failure text.
  struct Case {
    json error;
    bool ok;
  };
  const Case cases[] = {{nullptr, true}, {5, true}, {json::object({{"m", "x"}}), true}, {"hỏng rồi", false}};
  for (const Case& c : cases) {
    auto [got, ignored] = exchange(json::object(), {{"error", c.error}, {"result", {{"v", 1}}}});
    ASSERT_EQ(got.ok(), c.ok) << c.error.dump();
    if (!c.ok) {
      EXPECT_EQ(got.error(), "hỏng rồi");
    } else {
      EXPECT_EQ((*got)["result"]["v"], 1);
    }
  }
}

TEST_F(ProtocolTest, ManyThreadsGetTheirOwnRepliesAndLinesNeverMix) {
  ZaloControl control("echo");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        json params = {{"thread", t}, {"i", i}, {"pad", std::string(static_cast<std::size_t>(i * 37 % 3000), 'p')}};
        auto r = session->request("echo", params, 20s);
        if (!r || (*r)["result"]["params"] != params) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto lines = control.wait_stdin(0, kThreads * kEach);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& l : lines) {
    json v = json::parse(l, nullptr, false);
    ASSERT_TRUE(v.is_object()) << "a line the bridge read is not one object";
    ids.insert(v["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), lines.size());
}

TEST_F(ProtocolTest, ClearingThePendingTableFailsEveryWaiterAtOnce) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  std::vector<std::future<Result<json>>> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return session->request("login", json::object(), 600s); }));
  control.wait_stdin(0, 5);
  session->shared().clear_pending();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "yêu cầu 'login' quá thời gian chờ");
  }
  // A reply that comes after the table was cleared goes nowhere.
  control.write_line(0, {{"id", "1"}, {"result", {}}});
  control.write_line(0, {{"event", "after"}});
  auto ev = session->recv_event(20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "after");
}

TEST_F(ProtocolTest, WritingToAnExitedBridgeFailsAndTheProgramLivesOn) {
  auto t = rz::timings();
  t.ladder_second = 20s;  // no respawn during the test: the old pipe stays in place
  rz::set_timings_for_tests(t);
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  pid_t pid = control.pid(0);
  control.send(0, {{"cmd", "exit"}, {"code", 0}});
  ASSERT_TRUE(dies_within(pid, 20s));
  // The supervision has taken the old process away; until a respawn its pipe is still in place,
  // so the write fails with the system's error.
  // On a loaded machine the supervision may already have emptied the holder; either way the
  // request fails and nothing crashes.
  auto r = session->request("login", json::object(), 5s);
  ASSERT_FALSE(r);
  if (r.error() != rz::kNotRunning) {
    EXPECT_EQ(r.error().rfind("không gửi được yêu cầu tới Zalo sidecar: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("Broken pipe"), std::string::npos) << r.error();
  }
  // And with nothing in the holder:
  {
    std::lock_guard g(session->shared().stdin_lock);
    session->shared().stdin_pipe.reset();
  }
  auto none = session->request("login", json::object(), 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), rz::kNotRunning);
  EXPECT_TRUE(session->shared().pending.empty());
}

TEST_F(ProtocolTest, BadOutputLinesAreDroppedAndReadingGoesOn) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  pid_t pid = control.pid(0);
  ::testing::internal::CaptureStderr();
  control.write_raw(0, "{\"event\":\"message\",\"content\":\"\xff\xfe\"}\n");
  control.write_raw(0, "{\"event\":\"a\"}{\"event\":\"b\"}\n");
  control.write_raw(0, "\n   \n");
  control.write_line(0, {{"event", "after"}});
  auto ev = session->recv_event(20s);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "after");
  EXPECT_FALSE(session->recv_event(0ms));
  EXPECT_NE(err.find("relay_zalo: dropped an output line of 34 bytes that is not valid UTF-8"), std::string::npos) << err;
  EXPECT_TRUE(process_alive(pid)) << "the bridge was not restarted";
  EXPECT_EQ(control.count(), 1u);
}

TEST_F(ProtocolTest, AFloodOnStandardErrorDoesNotStallAReply) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  auto pending = std::async(std::launch::async, [&] { return session->request("login", json::object(), 60s); });
  control.wait_stdin(0, 1);
  control.send(0, {{"cmd", "stderr"}, {"bytes", 1 << 20}});
  control.write_line(0, {{"id", "1"}, {"result", {{"accountId", "a"}}}});
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
}

TEST_F(ProtocolTest, ABridgeThatStopsReadingCannotHoldARequestPastItsTimeOut) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  control.send(0, {{"cmd", "stop_stdin"}});
  std::this_thread::sleep_for(100ms);
  // Large lines fill the pipe quickly; the write gives up at the request's deadline.
  json big = {{"pad", std::string(256 * 1024, 'x')}};
  std::vector<std::future<Result<json>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return session->request("login", big, 2s); }));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r);
  }
}

TEST_F(ProtocolTest, EndingTheSessionEndsTheBridge) {
  ZaloControl control("none");
  auto session = make_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(control.wait_bridges(1), 0);
  pid_t pid = control.pid(0);
  session.reset();
  EXPECT_TRUE(dies_within(pid, 20s));
}

// A respawn that finishes just as the session ends must not leave a bridge behind.
TEST_F(ProtocolTest, EndingTheSessionDuringRespawnsLeavesNoBridge) {
  auto t = rz::timings();
  t.ladder_second = 1ms;
  t.slice = 1ms;
  rz::set_timings_for_tests(t);
  ZaloControl control("none");
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    rz::RECONNECT_ATTEMPT = 0;
    auto session = make_session();
    ASSERT_TRUE(session);
    // Each bridge ends at once, so the reader keeps respawning.
    {
      std::lock_guard g(session->shared().stdin_lock);
      session->shared().stdin_pipe.reset();
    }
    control.send(static_cast<int>(control.wait_bridges(control.count() + 1)), {{"cmd", "exit"}, {"code", 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
    auto ending = std::async(std::launch::async, [&] { session.reset(); });
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready) << "round " << round;
    // Every bridge this session started has been killed and reaped.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "round " << round;
    EXPECT_EQ(errno, ECHILD) << "round " << round;
  }
}

}  // namespace
}  // namespace ombrix::test
