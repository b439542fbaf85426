#include "fixture.hpp"
#include "ombrix/build_settings.hpp"
#include "relay_computeruse.hpp"

#include <cstdlib>
#include <optional>
#include <thread>

namespace ombrix {
namespace {

namespace cu = relay_computeruse;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::DriverFixture;

class DriverSession : public DriverFixture {};

TEST_F(DriverSession, SpeaksExactLinesAndCountsIdsFromOneInEveryNewDriver) {
  script({{"exit_after_calls", 2}});
  ASSERT_TRUE(call("click", {{"x", 10}, {"y", 20}}).ok());
  ASSERT_TRUE(call("list_apps").ok());
  // The driver exits after its second call; the next call starts a new one.
  auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(ends_within(pids[0], 10s));
  auto third = call("get_window_state");
  ASSERT_TRUE(third.ok()) << third.error();

  const std::string handshake =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"ombrix-desktop","version":")" +
      std::string(build::driver_client_version) + R"("},"protocolVersion":"2024-11-05"}})";
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  EXPECT_EQ(build::driver_client_version, "1.2.2");
  EXPECT_EQ(received(),
            (std::vector<std::string>{
                handshake, initialized,
                R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"x":10,"y":20},"name":"click"}})",
                R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"list_apps"}})",
                handshake, initialized,
                R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_window_state"}})"}));

  pids = started_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_TRUE(reaped(pids[0]));
  for (const auto& start : records("start")) {
    EXPECT_EQ(start["argv"], json::array({OMBRIX_FAKE_CUA_DRIVER, "mcp"}));
    EXPECT_EQ(start["env"]["CUA_DRIVER_EMBEDDED"], "1");
    EXPECT_EQ(start["env"]["CUA_DRIVER_HOST_BUNDLE_ID"], std::string(build::app_id));
  }
}

// Each case is one call to the same driver, answered by the reply rule of its tool name.
TEST_F(DriverSession, ReadsAnswersAndSkipsWhatIsNotOurs) {
  struct Case {
    const char* tool;
    json reply;
    std::optional<json> result;
    const char* error;
    // Generous where an answer comes; short only where the case waits for the time-out.
    std::chrono::milliseconds limit = 10s;
  } cases[] = {
      {"banner", {{"before", {"cua-driver 0.9 starting", "", "[1,2]", "{\"jsonrpc\":\"2.0\"}"}}, {"result", {{"ok", 1}}}},
       json{{"ok", 1}}, nullptr},
      {"crlf", {{"raw", {"{\"id\":{id},\"jsonrpc\":\"2.0\",\"result\":7}\r"}}}, json(7), nullptr},
      {"spaces", {{"raw", {" \t{\"id\":{id},\"result\":\"padded\"}  "}}}, json("padded"), nullptr},
      {"wrong_ids",
       {{"raw",
         {"{\"id\":99,\"result\":\"other\"}", "{\"id\":\"{id}\",\"result\":\"string id\"}",
          "{\"id\":{id}.0,\"result\":\"fraction\"}", "{\"id\":-{id},\"result\":\"negative\"}",
          "{\"result\":\"no id\"}", "{\"id\":{id},\"result\":\"mine\"}"}}},
       json("mine"), nullptr},
      // A line of the driver's own carrying our id is not the answer.
      {"own_request",
       {{"raw", {"{\"id\":{id},\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}", "{\"id\":{id},\"result\":1}"}}},
       json(1), nullptr},
      {"ping", {{"ping", true}, {"result", "after ping"}}, json("after ping"), nullptr},
      {"null_result", {{"result", nullptr}}, json(nullptr), nullptr},
      {"error_message", {{"error", {{"code", -32000}, {"message", "không có cửa sổ"}}}}, std::nullopt,
       "cua-driver báo lỗi: không có cửa sổ"},
      {"error_null", {{"error", nullptr}}, std::nullopt, "cua-driver báo lỗi: lỗi không xác định từ cua-driver"},
      {"error_number_message", {{"error", {{"message", 5}}}}, std::nullopt,
       "cua-driver báo lỗi: lỗi không xác định từ cua-driver"},
      {"error_and_result", {{"raw", {"{\"error\":{\"message\":\"x\"},\"id\":{id},\"result\":1}"}}}, std::nullopt,
       "cua-driver báo lỗi: x"},
      {"neither", {{"raw", {"{\"id\":{id},\"jsonrpc\":\"2.0\"}"}}}, std::nullopt, "phản hồi MCP thiếu trường `result`"},
      {"only_fraction", {{"raw", {"{\"id\":{id}.0,\"result\":1}"}}}, std::nullopt, cu::kTimeoutText.data(), 700ms},
      // Answers too late; the next request skips that answer and waits for its own.
      {"slow", {{"delay_ms", 1500}, {"result", "late"}}, std::nullopt, cu::kTimeoutText.data(), 700ms},
      {"after_slow", {{"result", "own"}}, json("own"), nullptr, 10s},
  };
  json replies = json::object();
  for (const auto& c : cases) replies[c.tool] = c.reply;
  replies["bad_bytes"] = {{"invalid_utf8", true}, {"result", 1}};
  script({{"replies", replies}});
  auto guard = cu::session_lock();
  auto session = cu::ensure_session(guard);
  ASSERT_TRUE(session.ok()) << session.error();
  for (const auto& c : cases) {
    auto got = (*session)->call_tool(c.tool, json::object(), c.limit);
    if (c.result) {
      ASSERT_TRUE(got.ok()) << c.tool << ": " << got.error();
      EXPECT_EQ(*got, *c.result) << c.tool;
    } else {
      ASSERT_FALSE(got.ok()) << c.tool;
      EXPECT_EQ(got.error(), c.error) << c.tool;
    }
  }
  // The ping was answered with an empty result and the same id.
  auto lines = received();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":7,"jsonrpc":"2.0","result":{}})"), lines.end());

  // A line that is not UTF-8 ends the reader: the session is disconnected.
  auto bad = (*session)->call_tool("bad_bytes", json::object(), 5s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), cu::kDisconnectedText);
}

TEST_F(DriverSession, DriverDyingMidCallIsReapedAndReplaced) {
  script({{"replies", {{"click", json::array({{{"exit", true}}, {{"result", "second driver"}}})}}}});
  auto first = call("click");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), cu::kDisconnectedText);
  EXPECT_TRUE(slot_empty());
  auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(reaped(pids[0]));

  auto second = call("click");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "second driver");
  auto lines = received();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].substr(0, 7), R"({"id":1)");
  EXPECT_EQ(lines[5].substr(0, 7), R"({"id":2)");
}

TEST_F(DriverSession, DriverEndingWhileItsOwnProcessHoldsTheOutputIsLostAtOnce) {
  // The call's limit is longer than the test's wait: only the driver's own exit can answer it.
  script({{"grandchild", true}, {"replies", {{"click", {{"exit", true}}}}}});
  auto r = call("click");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cu::kDisconnectedText);
  EXPECT_TRUE(slot_empty());
}

// The program's end with a call waiting on a driver that stopped reading: the driver and its group
// end, the call gets its answer at once, and no driver starts again. It closes the registry for
// good, so it runs in a process of its own.
TEST_F(DriverSession, QuittingEndsADriverThatStoppedReadingAndStartsNoOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Reads the handshake and the notification, then nothing; the call's limit outlasts the test.
        script({{"stop_reading_after", 2}});
        cu::override_limits_for_tests({60s, 600s});
        std::optional<Result<json>> waiting;
        std::thread caller([&] { waiting = call("click"); });
        while (received().size() < 2) std::this_thread::sleep_for(10ms);
        const pid_t driver = started_pids().at(0);
        cu::end_for_quit();
        caller.join();
        int code = 0;
        // Lost while waiting for the answer, or while still writing the request.
        if (!waiting || waiting->ok() || waiting->error() == cu::kTimeoutText) code = 10;
        if (!reaped(driver)) code = 11;
        if (!slot_empty()) code = 12;
        auto again = call("click");
        if (again.ok() || started_pids().size() != 1) code = 13;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverSession, TwoThreadsNeverInterleaveTheirExchanges) {
  script({{"replies", {{"*", {{"delay_ms", 100}}}}}});
  auto worker = [this](const char* tool) {
    for (int i = 0; i < 3; ++i) {
      auto r = call(tool);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["structuredContent"]["tool"], tool);
    }
  };
  std::thread a(worker, "click"), b(worker, "scroll");
  a.join();
  b.join();

  // Every tool call is answered before the next one arrives.
  std::vector<std::string> order;
  for (const auto& r : records()) {
    if (r["event"] == "recv") {
      auto line = json::parse(r["line"].get<std::string>());
      if (line.value("method", "") == "tools/call") order.push_back("call " + line["id"].dump());
    } else if (r["event"] == "reply" && r["id"] != 1) {
      order.push_back("reply " + r["id"].dump());
    }
  }
  std::vector<std::string> expected;
  for (int id = 2; id <= 7; ++id) {
    expected.push_back("call " + std::to_string(id));
    expected.push_back("reply " + std::to_string(id));
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(DriverSession, SilentDriverTimesOutAndIsEnded) {
  script({{"replies", {{"initialize", {{"silent", true}}}}}});
  cu::override_limits_for_tests({500ms, 500ms});
  auto r = call("click");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cu::kTimeoutText);
  EXPECT_TRUE(slot_empty());
  auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(reaped(pids[0]));
}

TEST_F(DriverSession, DriverThatStopsReadingCannotHoldTheWriterPastTheDeadline) {
  // Reads the handshake and the notification, then nothing more.
  script({{"stop_reading_after", 2}});
  cu::override_limits_for_tests({10s, 1s});
  auto r = call("type_text", {{"text", std::string(4 * 1024 * 1024, 'a')}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cu::kTimeoutText);
  auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(reaped(pids[0]));
}

TEST_F(DriverSession, ReaderEndsWithItsSessionWhileAnotherProcessHoldsTheOutput) {
  script({{"grandchild", true}});
  ASSERT_TRUE(call("list_apps").ok());
  relay_computeruse::session_lock().clear();
  // The process the driver left behind sees the reading side closed.
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    closed = !records("grandchild_pipe_closed").empty();
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(DriverSession, FindsTheDriverFromTheEnvironment) {
  // Nothing named "cua-driver" lies beside the test program.
  ::unsetenv(cu::kPathVariable);
  EXPECT_EQ(cu::driver_path(), std::nullopt);
  ::setenv(cu::kPathVariable, (tmp / "missing").c_str(), 1);
  EXPECT_EQ(cu::driver_path(), std::nullopt);
  ::setenv(cu::kPathVariable, tmp.c_str(), 1);
  EXPECT_EQ(cu::driver_path(), std::nullopt);
  ::setenv(cu::kPathVariable, OMBRIX_FAKE_CUA_DRIVER, 1);
  EXPECT_EQ(cu::driver_path(), OMBRIX_FAKE_CUA_DRIVER);

  // A bare name is the file in the working folder, never a program found on PATH.
  std::filesystem::copy_file(OMBRIX_FAKE_CUA_DRIVER, tmp / "drv");
  std::filesystem::create_directory(tmp / "bin");
  {
    std::ofstream decoy(tmp / "bin" / "drv");
    decoy << "#!/bin/sh\nexit 1\n";
  }
  std::filesystem::permissions(tmp / "bin" / "drv", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp / "bin").c_str(), 1);
  ASSERT_EQ(::chdir(tmp.c_str()), 0);
  ::setenv(cu::kPathVariable, "drv", 1);
  EXPECT_EQ(cu::driver_path(), (tmp / "drv").string());
  auto r = call("list_apps");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records("start").at(0)["argv"][0], (tmp / "drv").string());
}

TEST_F(DriverSession, NoDriverIsAnErrorWithTheInstallHint) {
  ::unsetenv(cu::kPathVariable);
  auto r = call("click");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "computer-use chưa sẵn sàng: chưa cài cua-driver. " + std::string(cu::kInstallHint));
  EXPECT_TRUE(records().empty());
}

TEST(ComputerUseMapping, ResolvesActionsToDriverTools) {
  struct Case {
    const char* args;
    const char* tool;
    json arguments;
    const char* error;
  } cases[] = {
      {R"({"action":"click","x":10,"y":20})", "click", {{"x", 10}, {"y", 20}}, nullptr},
      {R"({"action":"key","key":"cmd+c"})", "press_key", {{"key", "cmd+c"}}, nullptr},
      {R"({"action":"type","text":"xin chào"})", "type_text", {{"text", "xin chào"}}, nullptr},
      {R"({"action":"capture"})", "get_window_state", json::object(), nullptr},
      {R"({"action":"focus_app","app":"Notes"})", "launch_app", {{"app", "Notes"}}, nullptr},
      {R"({"action":"drag"})", "drag", json::object(), nullptr},
      {R"({"action":"scroll"})", "scroll", json::object(), nullptr},
      {R"({"action":"set_value"})", "set_value", json::object(), nullptr},
      {R"({"action":"list_apps"})", "list_apps", json::object(), nullptr},
      {R"({"action":"launch_app"})", nullptr, {}, "thao tác điều khiển máy tính không được hỗ trợ: `launch_app`"},
      {R"({"action":"get_window_state"})", nullptr, {}, "thao tác điều khiển máy tính không được hỗ trợ: `get_window_state`"},
      {R"({"action":"Click"})", nullptr, {}, "thao tác điều khiển máy tính không được hỗ trợ: `Click`"},
      {R"({"action":" click"})", nullptr, {}, "thao tác điều khiển máy tính không được hỗ trợ: ` click`"},
      {R"({"x":1})", nullptr, {}, "thiếu trường `action` cho thao tác điều khiển máy tính"},
      {R"({"action":3})", nullptr, {}, "thiếu trường `action` cho thao tác điều khiển máy tính"},
      {R"([{"action":"click"}])", nullptr, {}, "thiếu trường `action` cho thao tác điều khiển máy tính"},
      {R"("click")", nullptr, {}, "thiếu trường `action` cho thao tác điều khiển máy tính"},
  };
  for (const auto& c : cases) {
    auto got = cu::resolve_call(c.args);
    if (c.tool) {
      ASSERT_TRUE(got.ok()) << c.args << ": " << got.error();
      EXPECT_EQ(got->tool, c.tool) << c.args;
      EXPECT_EQ(got->arguments, c.arguments) << c.args;
    } else {
      ASSERT_FALSE(got.ok()) << c.args;
      EXPECT_EQ(got.error(), c.error) << c.args;
    }
  }
  auto broken = cu::resolve_call(R"({"action":)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("tham số không hợp lệ: ", 0), 0u) << broken.error();
}

// A driver line nested deeper than the reader allows is dropped like any broken line, however
// deep: handling the value would recurse once per level and overflow the stack.
TEST(ComputerUseAnswer, DeeplyNestedLinesAreDroppedAndOrdinaryDepthsAnswered) {
  auto nested = [](const std::string& key, std::size_t depth) {
    return R"({"id":1,")" + key + R"(":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string line;
    bool answer;
  };
  const Case cases[] = {
      {"a result as deep as allowed", nested("result", 999), true},
      {"a result one level deeper", nested("result", 1000), false},
      {"a result far deeper", nested("result", 200000), false},
      {"an error far deeper", nested("error", 200000), false},
  };
  for (const auto& c : cases) {
    auto meaning = cu::read_answer_line(c.line, 1);
    EXPECT_FALSE(meaning.reply) << c.name;
    ASSERT_EQ(meaning.outcome.has_value(), c.answer) << c.name;
    if (c.answer) {
      EXPECT_TRUE(meaning.outcome->ok()) << c.name;
    }
  }
  auto ping = R"({"method":"ping","id":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(cu::read_answer_line(ping, 1).reply) << "a ping too deep to read is not answered";
}

}  // namespace
}  // namespace ombrix
