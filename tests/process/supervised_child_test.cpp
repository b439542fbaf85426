// A supervised child: what its run starts ends with the run, also what left the run's group, and
// also when the program that started it is killed.
#include "child_process.hpp"
#include "child_process_exec.hpp"
#include "ombrix/build_settings.hpp"

#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cp = ombrix::child_process;
namespace fs = std::filesystem;
using ombrix::test::dies_within;
using ombrix::test::process_alive;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr const char* kHelperDirVar = "OMBRIX_SUPERVISED_HELPER_DIR";

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/ombrix-supervised-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

pid_t pid_in(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Waits (generously) for a file a process writes its pid into.
pid_t wait_for_pid(const std::string& file) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (pid_t pid = pid_in(file); pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// A job that writes its pid into `file` and sleeps, started the way `how` says; the shell goes on
// only once the pid is written.
std::string job(const std::string& how, const std::string& file) {
  const std::string body = "sh -c 'echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; exec sleep 300'";
  std::string start;
  if (how == "setsid -f") start = "setsid -f " + body;
  if (how == "setsid in the background") start = "setsid " + body + " &";
  if (how == "double fork") start = "( " + body + " & )";
  if (how == "job control") start = "sh -c 'set -m; " + std::string("sleep 300 & echo $! > ") + file + "; wait' &";
  if (how == "in the group") start = body + " &";
  return start + "\nwhile [ ! -s " + file + " ]; do sleep 0.02; done\n";
}

std::unique_ptr<cp::Child> spawn_supervised(const std::string& script) {
  cp::Options options;
  options.program = "sh";
  options.args = {"-c", script};
  options.new_process_group = true;
  options.supervised = true;
  auto child = cp::Child::spawn(options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? std::move(*child) : nullptr;
}

const char* const kWays[] = {"setsid -f", "setsid in the background", "double fork", "job control", "in the group"};

// Ending by itself or ended by the program: whatever the command started is gone after, and the
// run's status is the shell's own.
TEST(SupervisedChild, EveryJobEndsWithTheRunHoweverItLeftTheGroup) {
  TempDir dir;
  for (bool ended_by_program : {false, true}) {
    std::string script;
    for (std::size_t i = 0; i < std::size(kWays); ++i) script += job(kWays[i], dir.path + "/job" + std::to_string(i));
    script += ended_by_program ? "echo started; sleep 300\n" : "echo started; exit 7\n";
    auto child = spawn_supervised(script);
    ASSERT_TRUE(child);
    cp::LineReader lines(child->take_stdout());
    auto first = lines.next();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, "started");
    if (ended_by_program) {
      ASSERT_TRUE(child->kill_group(SIGKILL).ok());
    }
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    if (ended_by_program) {
      EXPECT_EQ(status->signal, SIGKILL);
    } else {
      EXPECT_EQ(status->code, 7);
    }
    for (std::size_t i = 0; i < std::size(kWays); ++i) {
      const std::string file = dir.path + "/job" + std::to_string(i);
      const pid_t job_pid = pid_in(file);
      ASSERT_GT(job_pid, 0) << kWays[i];
      EXPECT_TRUE(dies_within(job_pid, 30s)) << kWays[i] << (ended_by_program ? ", ended by the program" : "");
      fs::remove(file);
    }
    // Its output ends: nothing of the run holds the pipe any more.
    auto end = lines.next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

// The run's status is the shell's: a signal stays a signal.
TEST(SupervisedChild, StatusIsTheShellsOwn) {
  auto killed = spawn_supervised("kill -TERM $$");
  ASSERT_TRUE(killed);
  auto status = killed->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGTERM);

  auto missing = cp::Options{};
  missing.program = "ombrix-no-such-program";
  missing.supervised = true;
  missing.new_process_group = true;
  auto failed = cp::Child::spawn(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
}

// The supervisor beside the program runs only what a program of its own build asks, in the form
// that build speaks; anything else is refused on the start report, and nothing runs.
TEST(SupervisedChild, SupervisorRefusesARequestNotOfItsBuild) {
  std::string helper;
  for (const auto& folder : cp::run_path_folders())
    if (::access((folder + "/ombrix-supervise").c_str(), X_OK) == 0) helper = folder + "/ombrix-supervise";
  ASSERT_FALSE(helper.empty()) << "ombrix-supervise is not beside the test";
  TempDir dir;
  const std::string marker = dir.path + "/ran";
  const std::string pid = std::to_string(::getpid());
  const std::string command = "touch " + marker;
  const std::vector<std::vector<std::string>> requests = {
      {"ombrix-supervise", "ombrix-supervise/1 0.0.0-other", pid, "g", "", "1", "/bin/sh", "/bin/sh", "-c", command},
      {"ombrix-supervise", "ombrix-supervise/0 " + std::string(ombrix::build::package_version), pid, "g", "", "1",
       "/bin/sh", "/bin/sh", "-c", command},
      {"ombrix-supervise", "/bin/sh", "-c", command},
      {"ombrix-supervise"},
  };
  for (const auto& request : requests) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    std::vector<std::string> args = request;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, helper.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    int said = 0;
    EXPECT_EQ(::read(report[0], &said, sizeof said), static_cast<ssize_t>(sizeof said)) << request.size();
    EXPECT_EQ(said, cp::supervisor::kOtherBuild) << request.size();
    ::close(report[0]);
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 127) << request.size();
  }
  EXPECT_FALSE(fs::exists(marker));
}

// Run only as the helper of the next test: starts a supervised run with jobs and a plain child in
// a group of its own, says so, and waits to be killed.
TEST(SupervisedChildHelper, HoldsRunsUntilKilled) {
  const char* dir = ::getenv(kHelperDirVar);
  if (!dir) GTEST_SKIP() << "only run by KillingTheProgramEndsEverythingItStarted";
  const std::string d = dir;
  static auto* run = spawn_supervised("echo $$ > " + d + "/shell\n" + job("setsid -f", d + "/escaped") +
                                      job("in the group", d + "/grouped") + "sleep 300\n")
                         .release();
  cp::Options plain;
  plain.program = "sh";
  plain.args = {"-c", "echo $$ > " + d + "/plain; exec sleep 300"};
  plain.new_process_group = true;
  static auto* direct = cp::Child::spawn(plain)->release();
  (void)run;
  (void)direct;
  for (const char* name : {"/shell", "/escaped", "/grouped", "/plain"}) ASSERT_GT(wait_for_pid(d + name), 0) << name;
  std::ofstream(d + "/ready") << "1";
  std::this_thread::sleep_for(300s);
}

TEST(SupervisedChild, KillingTheProgramEndsEverythingItStarted) {
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {self, "--gtest_filter=SupervisedChildHelper.HoldsRunsUntilKilled"};
  std::vector<std::string> env_storage = {std::string(kHelperDirVar) + "=" + dir.path};
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, self.c_str(), nullptr, nullptr, args.data(), envp.data()), 0);
  ASSERT_GT(wait_for_pid(dir.path + "/ready"), 0) << "the helper did not start its runs";
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(helper, &raw, 0), helper);
  for (const char* name : {"/shell", "/escaped", "/grouped", "/plain"}) {
    const pid_t pid = pid_in(dir.path + name);
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(dies_within(pid, 30s)) << name << " outlived the program";
  }
}

// Where the system gives no exit descriptor, the reader asks whether the child has ended: a
// descendant that keeps the output open does not hold it.
TEST(SupervisedChild, ReaderEndsWithTheChildWithoutAnExitDescriptor) {
  cp::Options options;
  options.program = "sh";
  options.args = {"-c", "sleep 30 & echo one; printf 'two'"};
  options.new_process_group = true;
  auto spawned = cp::Child::spawn(options);
  ASSERT_TRUE(spawned.ok());
  auto child = std::move(*spawned);
  cp::LineReader reader(child->take_stdout());
  reader.end_on_exit([&child] {
    auto ended = child->try_wait();
    return !ended || ended->has_value();
  });
  EXPECT_EQ(**reader.next(), "one");
  EXPECT_EQ(**reader.next(), "two");
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  ASSERT_TRUE(child->kill_group(SIGKILL).ok());
  EXPECT_TRUE(child->wait().ok());
}

}  // namespace
