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
#include <sys/socket.h>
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

// The supervisor waiting for the next run is gone (killed from outside): the run goes to a fresh
// one, and the one that went is reaped, not left a zombie.
TEST(SupervisedChild, ARunFindsAFreshSupervisorWhenTheWaitingOneIsGone) {
  ASSERT_TRUE(spawn_supervised("true")->wait().ok());
  pid_t waiting = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; waiting == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream list(task.path() / "children");
      for (pid_t pid; list >> pid;) {
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        if (name.starts_with("ombrix-supervis")) waiting = pid;
      }
    }
  }
  ASSERT_GT(waiting, 0) << "no supervisor waits for the next run";
  ASSERT_EQ(::kill(waiting, SIGKILL), 0);
  // Dead (not reaped: the program does that when it finds it gone).
  siginfo_t dead{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(waiting), &dead, WEXITED | WNOWAIT), 0);
  auto child = spawn_supervised("echo fresh");
  ASSERT_TRUE(child);
  EXPECT_NE(child->pid(), waiting);
  cp::LineReader lines(child->take_stdout());
  auto line = lines.next();
  ASSERT_TRUE(line.ok() && line->has_value());
  EXPECT_EQ(**line, "fresh");
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(waiting))) << "the supervisor that went was not reaped";
}

// The supervisor beside the program serves only a program of its own build, started in the form
// that build speaks: anything else says so in its greeting and ends without waiting for a run.
TEST(SupervisedChild, SupervisorRefusesAProgramNotOfItsBuild) {
  std::string helper;
  for (const auto& folder : cp::run_path_folders())
    if (::access((folder + "/ombrix-supervise").c_str(), X_OK) == 0) helper = folder + "/ombrix-supervise";
  ASSERT_FALSE(helper.empty()) << "ombrix-supervise is not beside the test";
  const std::string pid = std::to_string(::getpid());
  const std::string version(ombrix::build::package_version);
  const std::vector<std::vector<std::string>> starts = {
      {"ombrix-supervise", "ombrix-supervise/2 0.0.0-other", pid},
      {"ombrix-supervise", "ombrix-supervise/1 " + version, pid},
      {"ombrix-supervise", "ombrix-supervise/2 " + version},
      {"ombrix-supervise", "ombrix-supervise/2 " + version, pid, "/bin/sh"},
      {"ombrix-supervise"},
  };
  for (const auto& start : starts) {
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], cp::supervisor::kChannelFd);
    std::vector<std::string> args = start;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, helper.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    int said = 0;
    EXPECT_EQ(::read(channel[0], &said, sizeof said), static_cast<ssize_t>(sizeof said)) << start.size();
    EXPECT_EQ(said, cp::supervisor::kOtherBuild) << start.size();
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 127) << start.size();
    ::close(channel[0]);
  }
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
  // Another run over: the next run's supervisor is started ahead and waits.
  ASSERT_TRUE(spawn_supervised("true")->wait().ok());
  cp::Options plain;
  plain.program = "sh";
  plain.args = {"-c", "echo $$ > " + d + "/plain; exec sleep 300"};
  plain.new_process_group = true;
  static auto* direct = cp::Child::spawn(plain)->release();
  (void)run;
  (void)direct;
  for (const char* name : {"/shell", "/escaped", "/grouped", "/plain"}) ASSERT_GT(wait_for_pid(d + name), 0) << name;
  // Every child it has: the run's supervisor, the plain child and the supervisor waiting.
  std::vector<pid_t> children;
  for (auto end = std::chrono::steady_clock::now() + 60s; children.size() < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    children.clear();
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream list(task.path() / "children");
      for (pid_t pid; list >> pid;) children.push_back(pid);
    }
  }
  std::ofstream listed(d + "/children");
  for (pid_t pid : children) listed << pid << "\n";
  listed.close();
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
  std::ifstream children(dir.path + "/children");
  int count = 0;
  for (pid_t pid; children >> pid; ++count) EXPECT_TRUE(dies_within(pid, 30s)) << pid << " outlived the program";
  EXPECT_GE(count, 3);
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
