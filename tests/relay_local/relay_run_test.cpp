#include "relay_run.hpp"

#include "child_process.hpp"
#include "support/local_fixture.hpp"
#include "support/process_probe.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::dies_within;

class RelayRun : public testing::LocalFixture {
 protected:
  json exec(const std::string& command, std::chrono::milliseconds limit = 20s) {
    auto result = relay_run::execute(command, tmp.string(), limit);
    EXPECT_TRUE(result.ok()) << command << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : json();
  }
};

TEST(RelayRunParams, ReadsDefaultsAndRefusesWrongTypes) {
  struct Case {
    const char* args;
    std::string command;
    std::uint64_t timeout;
    const char* error;  // a part of the message when the read fails
  } cases[] = {
      {"{}", "", 0, nullptr},
      {R"({"command":" ls ","timeout_secs":5,"cwd":3,"other":[1,{}]})", " ls ", 5, nullptr},
      {R"({"timeout_secs":18446744073709551615})", "", 18446744073709551615ull, nullptr},
      {R"({"timeout_secs":-0})", "", 0, nullptr},
      {R"({"command":5})", "", 0, "invalid type: integer `5`, expected a string"},
      {R"({"command":null})", "", 0, "invalid type: null, expected a string"},
      {R"({"timeout_secs":-1})", "", 0, "invalid value: integer `-1`, expected u64"},
      {R"({"timeout_secs":1.5})", "", 0, "invalid type: floating point `1.5`, expected u64"},
      {R"({"timeout_secs":null})", "", 0, "invalid type: null, expected u64"},
      {R"({"timeout_secs":"5"})", "", 0, "invalid type: string \"5\", expected u64"},
      {R"("ls")", "", 0, "invalid type: string \"ls\", expected struct Params"},
      {"7", "", 0, "invalid type: integer `7`, expected struct Params"},
      {"[]", "", 0, "expected struct Params"},
      {"{\"command\":", "", 0, "parse error"},
      {"{} x", "", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto params = relay_run::read_params(c.args);
    if (!c.error) {
      ASSERT_TRUE(params.ok()) << c.args << ": " << params.error();
      EXPECT_EQ(params->command, c.command) << c.args;
      EXPECT_EQ(params->timeout_secs, c.timeout) << c.args;
    } else {
      ASSERT_FALSE(params.ok()) << c.args;
      EXPECT_NE(params.error().find(c.error), std::string::npos) << c.args << " -> " << params.error();
      auto run = relay_run::run(c.args);
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error(), "tham số không hợp lệ: " + params.error());
    }
  }
}

TEST(RelayRunParams, TimeLimit) {
  std::pair<std::uint64_t, int> cases[] = {{0, 120}, {1, 1}, {120, 120}, {600, 600}, {601, 600}, {UINT64_MAX, 600}};
  for (auto [secs, limit] : cases) EXPECT_EQ(relay_run::time_limit(secs).count(), limit) << secs;
}

TEST_F(RelayRun, FolderComesFromCwdOrTheWorkspace) {
  EXPECT_EQ(relay_run::resolve_cwd(R"({"cwd":"  /srv/x \t"})"), "/srv/x");
  EXPECT_EQ(relay_run::resolve_cwd(R"({"cwd":"  "})"), std::nullopt);
  set_item("agent_workspace", "/home/u/OmbrixPA-Workspace");
  for (const char* args : {R"({"cwd":"  "})", R"({"cwd":5})", R"({"cwd":null})", "{}", "not json", "[1]"})
    EXPECT_EQ(relay_run::resolve_cwd(args), "/home/u/OmbrixPA-Workspace") << args;
  EXPECT_EQ(relay_run::resolve_cwd(R"({"cwd":"rel/dir"})"), "rel/dir");
}

TEST_F(RelayRun, RefusalsBeforeRunning) {
  std::ofstream(tmp / "file.txt") << "x";
  const std::string file = (tmp / "file.txt").string();
  const std::string missing = (tmp / "missing").string();
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"cwd":"/tmp"})", "thiếu lệnh cần chạy"},
      {R"({"command":" \t\n ","cwd":"/tmp"})", "thiếu lệnh cần chạy"},
      {R"({"command":"ls"})", "chưa có thư mục để chạy: hãy đặt thư mục làm việc hoặc chỉ định cwd"},
      {json{{"command", "ls"}, {"cwd", file}}.dump(), "cwd không phải là thư mục"},
      {json{{"command", "ls"}, {"cwd", missing}}.dump(),
       "không mở được thư mục chạy \"" + missing + "\": No such file or directory (os error 2)"},
  };
  // A NUL byte must not cut the folder or the command short.
  std::vector<Case> nul_cases = {
      {json{{"command", "ls"}, {"cwd", tmp.string() + std::string("\0/elsewhere", 11)}}.dump(),
       "không mở được thư mục chạy \"" + tmp.string() + std::string("\0/elsewhere", 11) +
           "\": Invalid argument (os error 22)"},
      {json{{"command", std::string("echo a\0; touch b", 17)}, {"cwd", tmp.string()}}.dump(),
       "không chạy được lệnh: nul byte found in provided data"},
  };
  for (const auto& c : nul_cases) {
    auto result = relay_run::run(c.args);
    ASSERT_FALSE(result.ok()) << c.args;
    EXPECT_EQ(result.error(), c.error) << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "b"));
  for (const auto& c : cases) {
    auto result = relay_run::run(c.args);
    ASSERT_FALSE(result.ok()) << c.args;
    EXPECT_EQ(result.error(), c.error) << c.args;
  }
}

TEST_F(RelayRun, RunsTrimmedCommandInTheFolderAsWritten) {
  std::filesystem::create_directory(tmp / "sub");
  const std::string written = (tmp / "." / "sub").string();
  auto result = relay_run::run(json{{"command", "  pwd; printf 'é' >&2  "}, {"cwd", written}}.dump());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->dump(),
            json({{"cwd", written},
                  {"exit_code", 0},
                  {"stderr", "é"},
                  {"stderr_truncated", false},
                  {"stdout", (tmp / "sub").string() + "\n"},
                  {"stdout_truncated", false},
                  {"timed_out", false}})
                .dump());
  // Members in byte order of their names.
  EXPECT_EQ(result->dump().rfind("{\"cwd\":", 0), 0u);

  // Without "cwd" the workspace folder is used.
  set_item("agent_workspace", tmp.string());
  auto in_workspace = relay_run::run(R"({"command":"pwd"})");
  ASSERT_TRUE(in_workspace.ok());
  EXPECT_EQ((*in_workspace)["stdout"], tmp.string() + "\n");
}

TEST_F(RelayRun, HowCommandsEnd) {
  struct Case {
    const char* command;
    json exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 3", 3, "", ""},
      {"kill -9 $$", nullptr, "", ""},
      {"echo out; echo err >&2; exit 1", 1, "out\n", "err\n"},
      {"cat; echo eof", 0, "eof\n", ""},  // standard input is at its end at once
      // The child gets SIGPIPE at its default action, so `yes` ends quietly.
      {"yes | head -n1", 0, "y\n", ""},
  };
  for (const auto& c : cases) {
    json record = exec(c.command);
    EXPECT_EQ(record["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(record["timed_out"], false) << c.command;
    EXPECT_EQ(record["stdout"], c.out) << c.command;
    EXPECT_EQ(record["stderr"], c.err) << c.command;
  }
}

TEST_F(RelayRun, TimeOutKillsTheGroupAndKeepsEarlierOutput) {
  // The command outlives any limit. A limit can pass before a slow shell has even written its
  // first lines, so it is raised until the shell wrote them in time; every run must time out.
  json record;
  for (auto limit : {300ms, 3000ms, 30000ms}) {
    record = exec("echo before; echo also >&2; sleep 100000; echo after", limit);
    EXPECT_EQ(record["timed_out"], true) << limit.count();
    EXPECT_EQ(record["exit_code"], nullptr) << limit.count();
    if (record["stdout"] != "" && record["stderr"] != "") break;
  }
  EXPECT_EQ(record["stdout"], "before\n");
  EXPECT_EQ(record["stderr"], "also\n");
}

TEST_F(RelayRun, BackgroundJobDoesNotOutliveTheCommand) {
  json record = exec("sleep 100 & echo $!; echo done");
  EXPECT_EQ(record["exit_code"], 0);
  std::istringstream out(record["stdout"].get<std::string>());
  pid_t background = 0;
  std::string done;
  out >> background >> done;
  ASSERT_GT(background, 0);
  EXPECT_EQ(done, "done");
  EXPECT_TRUE(dies_within(background, 20s));
}

TEST_F(RelayRun, OutputCapAtAndPastTheLimit) {
  struct Case {
    const char* command;
    const char* stream;
    std::size_t size;
    bool truncated;
  } cases[] = {
      {"head -c 102400 /dev/zero | tr '\\0' a", "stdout", 102400, false},
      {"head -c 102401 /dev/zero | tr '\\0' a", "stdout", 102400, true},
      {"head -c 102400 /dev/zero | tr '\\0' b >&2", "stderr", 102400, false},
      {"head -c 500000 /dev/zero | tr '\\0' b >&2", "stderr", 102400, true},
  };
  for (const auto& c : cases) {
    json record = exec(c.command);
    const std::string kept = record[c.stream];
    EXPECT_EQ(kept.size(), c.size) << c.command;
    EXPECT_EQ(kept.find_first_not_of(kept[0]), std::string::npos) << c.command;
    EXPECT_EQ(record[std::string(c.stream) + "_truncated"], c.truncated) << c.command;
  }
  // Cut inside a two-byte character: the kept half decodes as U+FFFD.
  json record = exec("head -c 102399 /dev/zero | tr '\\0' a; printf 'éé'");
  const std::string out = record["stdout"];
  EXPECT_EQ(out, std::string(102399, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(record["stdout_truncated"], true);
}

TEST_F(RelayRun, CommandSeesNoneOfOurDescriptors) {
  // A descriptor of ours without close-on-exec, and another child of ours running meanwhile.
  std::ofstream(tmp / "ours-marker") << "x";
  int leaked = ::open((tmp / "ours-marker").c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  child_process::Options other;
  other.program = "cat";
  other.stdin_mode = child_process::Stdio::Pipe;
  auto running = child_process::Child::spawn(other);
  ASSERT_TRUE(running.ok());
  auto other_in = (*running)->take_stdin();
  auto other_out = (*running)->take_stdout();
  auto link_of = [](int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };
  const std::string other_in_pipe = link_of(other_in.get());
  const std::string other_out_pipe = link_of(other_out.get());

  json record = exec("ls -l /proc/self/fd");
  std::istringstream listing(record["stdout"].get<std::string>());
  std::map<int, std::string> fds;
  std::regex entry(R"((\d+) -> (.*)$)");
  for (std::string line; std::getline(listing, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) fds[std::stoi(m[1])] = m[2];
  }
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u);
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u);
  for (const auto& [fd, target] : fds) {
    EXPECT_NE(target, other_in_pipe) << fd;
    EXPECT_NE(target, other_out_pipe) << fd;
    EXPECT_EQ(target.find("ours-marker"), std::string::npos) << fd;
    // Beyond the three streams only the listing's own look at /proc may be open.
    if (fd > 2) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
    }
  }
  ::close(leaked);
  other_in.reset();
  EXPECT_TRUE((*running)->wait()->success());
}

// Processes that leave the group and keep a pipe open: the record still comes as soon as the shell
// ends, with everything written before that, and no descriptor of ours stays behind on the pipes.
TEST_F(RelayRun, AnEscapedHolderOfAPipeHoldsNothing) {
  // Waits until the escaped process has its own session (field 6 of its stat), out of our group.
  const std::string escaped_wait = "while [ \"$(cut -d' ' -f6 /proc/$pid/stat)\" != \"$pid\" ]; do sleep 0.01; done; ";
  struct Case {
    std::string command;
    const char* out;
  } cases[] = {
      {"echo hello; setsid sleep 30 & pid=$!; " + escaped_wait + "echo $pid >&2", "hello\n"},
      {"setsid sleep 30 & pid=$!; " + escaped_wait + "echo $pid >&2; echo written", "written\n"},
      // Holding standard error only; standard output ended with the shell.
      {"setsid sleep 30 >/dev/null & pid=$!; " + escaped_wait + "echo $pid >&2; echo out", "out\n"},
  };
  auto pipes_open = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().rfind("pipe:", 0) == 0) ++n;
    }
    return n;
  };
  const int pipes_before = pipes_open();
  for (const auto& c : cases) {
    // The escaped sleep lasts 30 s and the limit is 60 s: only the shell's end can return this.
    json record = exec(c.command, 60s);
    EXPECT_EQ(record["exit_code"], 0) << c.command;
    EXPECT_EQ(record["timed_out"], false) << c.command;
    EXPECT_EQ(record["stdout"], c.out) << c.command;
    const std::string err = record["stderr"];
    pid_t escaped = std::atoi(err.c_str());
    ASSERT_GT(escaped, 0) << c.command << ": " << err;
    EXPECT_EQ(pipes_open(), pipes_before) << c.command;
    // It left the group, yet ended with the run.
    EXPECT_TRUE(test::dies_within(escaped, 30s)) << "the escaped process outlived the run";
  }
}

// The program's end: the running command ends with its group and still gives its record, and no
// command starts afterwards. It closes the registry for good, so it runs in a process of its own.
TEST_F(RelayRun, QuittingEndsTheRunningCommandAndStartsNoOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Result<json> running = Error{""};
        std::thread runner([&] { running = relay_run::execute("sleep 600 & echo $! > job; wait", tmp.string(), 600s); });
        pid_t job = 0;
        while (job == 0) {
          std::ifstream(tmp / "job") >> job;
          std::this_thread::sleep_for(10ms);
        }
        relay_run::end_for_quit();
        runner.join();
        int code = 0;
        if (!running.ok() || (*running)["exit_code"] != nullptr || (*running)["timed_out"] != false) code = 10;
        if (!dies_within(job, 30s)) code = 11;
        auto later = relay_run::execute("touch started", tmp.string(), 10s);
        if (later.ok() || later.error() != "không chạy được lệnh: chương trình đang thoát") code = 12;
        if (std::filesystem::exists(tmp / "started")) code = 13;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayRun, StartFailureIsAnError) {
  auto result = relay_run::execute("true", (tmp / "gone").string(), 1s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("không chạy được lệnh: No such file or directory", 0), 0u) << result.error();
}

// The shell is /bin/sh whatever the search path holds: a folder early on it (~/.local/bin) with
// an "sh" of its own picks nothing, with or without no_new_privs.
TEST_F(RelayRun, ShellIsBinShWhateverThePath) {
  std::filesystem::create_directory(tmp / "bin");
  const auto fake = tmp / "bin" / "sh";
  std::ofstream(fake) << "#!/bin/sh\ntouch " << (tmp / "hijacked").string() << "\necho hijacked\n";
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", ((tmp / "bin").string() + ":" + saved).c_str(), 1);
  for (auto privileges : {relay_run::Privileges::Keep, relay_run::Privileges::NoNewPrivs}) {
    auto result = relay_run::run(json{{"command", "echo \"$0\""}, {"cwd", tmp.string()}}.dump(), privileges);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["stdout"], "/bin/sh\n");
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp / "hijacked"));
}

// The race: while commands start one after another in the folder the user confirmed, a thread
// swaps that folder's name between the folder and a link to another one. Each command runs in
// the confirmed folder or not at all; never in the other.
TEST_F(RelayRun, FolderSwappedForALinkWhileCommandsStartRunsNowhereElse) {
  namespace fs = std::filesystem;
  fs::create_directories(tmp / "run");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "other", tmp / "swap");
  const auto confirmed = fileio::Identity::of((tmp / "run").string());
  ASSERT_TRUE(confirmed.exists);
  const std::string args = json{{"command", ": > ran"}, {"cwd", (tmp / "run").string()}}.dump();
  for (auto privileges : {relay_run::Privileges::Keep, relay_run::Privileges::NoNewPrivs}) {
    SCOPED_TRACE(privileges == relay_run::Privileges::Keep ? "posix_spawn" : "fork and exec");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, (tmp / "run").c_str(), AT_FDCWD, (tmp / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        std::this_thread::yield();
      }
    });
    int ran = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until; ++round) {
      auto result = relay_run::run(args, privileges, confirmed);
      if (result.ok()) {
        ++ran;
        EXPECT_EQ((*result)["exit_code"], 0);
      } else {
        ++refused;
        EXPECT_EQ(result.error(), relay_run::kFolderChanged);
      }
      ASSERT_FALSE(fs::exists(tmp / "other" / "ran")) << "round " << round;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(ran, 0);
    EXPECT_GT(swaps.load(), 0);
    // The real folder, under whichever name it has now.
    EXPECT_TRUE(fs::exists(tmp / "run" / "ran") || fs::exists(tmp / "swap" / "ran"));
  }
}

}  // namespace
}  // namespace ombrix
