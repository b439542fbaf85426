#include "child_process.hpp"

#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace cp = ombrix::child_process;
namespace fs = std::filesystem;
using ombrix::test::dies_within;
using ombrix::test::process_alive;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<cp::Child> spawn_sh(const std::string& script, cp::Options extra = {}) {
  extra.program = "sh";
  extra.args = {"-c", script};
  auto child = cp::Child::spawn(extra);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? std::move(*child) : nullptr;
}

std::string read_all(cp::UniqueFd fd) {
  auto capture = cp::Capture::start(std::move(fd), 1 << 20);
  auto got = capture.wait_for(10s);
  EXPECT_TRUE(got.has_value());
  return got ? got->bytes : std::string();
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

}  // namespace

TEST(ChildProcess, ReportsExitCodeAndSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -9 $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = spawn_sh(c.script);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
  }
}

TEST(ChildProcess, PipesStdioAndPassesWorkingFolderAndEnvironment) {
  auto dir = fs::temp_directory_path() / ("cp-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  cp::Options options;
  options.cwd = dir.string();
  options.stdin_mode = cp::Stdio::Pipe;
  options.env = {{"OMBRIX_TEST_VAR", "giá trị"}, {"PATH", ::getenv("PATH")}};
  auto child = spawn_sh("read line; echo \"$line|$OMBRIX_TEST_VAR|$(pwd)\"; echo oops >&2", options);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  ASSERT_TRUE(cp::write_all(in.get(), "xin chào\n").ok());
  in.reset();
  auto err = cp::Capture::start(child->take_stderr(), 1024);
  EXPECT_EQ(read_all(child->take_stdout()), "xin chào|giá trị|" + fs::canonical(dir).string() + "\n");
  EXPECT_EQ(err.wait_for(10s)->bytes, "oops\n");
  EXPECT_TRUE(child->wait()->success());
  fs::remove_all(dir);
}

TEST(ChildProcess, NullStdinReadsEndOfFileAtOnce) {
  auto child = spawn_sh("cat; echo end");
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->take_stdout()), "end\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcess, SpawnFailuresAreErrors) {
  cp::Options missing_program;
  missing_program.program = "ombrix-no-such-program";
  auto a = cp::Child::spawn(missing_program);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().find("No such file or directory"), std::string::npos) << a.error();

  cp::Options missing_folder;
  missing_folder.program = "true";
  missing_folder.cwd = "/nonexistent/ombrix";
  EXPECT_FALSE(cp::Child::spawn(missing_folder).ok());
}

TEST(ChildProcess, ChildSeesNoneOfOurDescriptors) {
  // Descriptors the program holds without close-on-exec, as a careless library might.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  // Another child of ours is running with its pipes open.
  cp::Options first_options;
  first_options.program = "cat";
  first_options.stdin_mode = cp::Stdio::Pipe;
  auto first = cp::Child::spawn(first_options);
  ASSERT_TRUE(first.ok());

  cp::Options second_options;
  second_options.program = "cat";
  second_options.stdin_mode = cp::Stdio::Pipe;
  auto second = cp::Child::spawn(second_options);
  ASSERT_TRUE(second.ok());

  // Let both finish loading (the loader opens libraries briefly): an echo proves each is in its loop.
  cp::UniqueFd first_in = (*first)->take_stdin(), second_in = (*second)->take_stdin();
  cp::LineReader first_out((*first)->take_stdout()), second_out((*second)->take_stdout());
  ASSERT_TRUE(cp::write_all(first_in.get(), "a\n").ok());
  ASSERT_TRUE(cp::write_all(second_in.get(), "b\n").ok());
  EXPECT_EQ(**first_out.next(), "a");
  EXPECT_EQ(**second_out.next(), "b");

  EXPECT_EQ(open_fds((*first)->pid()), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(open_fds((*second)->pid()), (std::set<int>{0, 1, 2}));

  // Our own ends are close-on-exec.
  for (int fd : {first_in.get(), second_in.get(), first_out.fd(), second_out.fd()})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  first_in.reset();
  second_in.reset();
  EXPECT_TRUE((*first)->wait()->success());
  EXPECT_TRUE((*second)->wait()->success());
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndWeIgnoreBrokenPipe) {
  cp::ignore_broken_pipe();
  // The program ignores SIGPIPE; the child must not inherit that.
  auto child = spawn_sh("grep -E '^Sig(Ign|Blk)' /proc/self/status");
  ASSERT_TRUE(child);
  std::istringstream masks(read_all(child->take_stdout()));
  std::string blocked_label, blocked, ignored_label, ignored;
  masks >> blocked_label >> blocked >> ignored_label >> ignored;
  ASSERT_EQ(ignored_label, "SigIgn:");
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
  // Every standard signal at its default action, SIGPIPE included. (glibc keeps its two
  // internal real-time signals ignored across posix_spawn; they are not ours to reset.)
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ((1ull << 31) - 1), 0u) << ignored;
  EXPECT_TRUE(child->wait()->success());

  // Writing to a child that has gone fails instead of killing us.
  cp::Options options;
  options.program = "true";
  options.stdin_mode = cp::Stdio::Pipe;
  auto gone = cp::Child::spawn(options);
  ASSERT_TRUE(gone.ok());
  auto in = (*gone)->take_stdin();
  ASSERT_TRUE((*gone)->wait().ok());
  auto written = cp::write_all(in.get(), "data");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("Broken pipe"), std::string::npos) << written.error();
}

TEST(ChildProcess, OwnGroupIsKilledWholeAfterTheLeaderExits) {
  cp::Options options;
  options.new_process_group = true;
  auto child = spawn_sh("sleep 100 & echo $!", options);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  cp::LineReader lines(child->take_stdout());
  auto line = lines.next();
  ASSERT_TRUE(line.ok() && line->has_value());
  pid_t background = std::stoi(**line);

  // The leader has ended but is not reaped: its group can still be addressed safely.
  std::optional<cp::ExitStatus> ended;
  for (int i = 0; i < 500 && !ended; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.ok());
    ended = *polled;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended && ended->success());
  EXPECT_TRUE(process_alive(background));
  ASSERT_TRUE(child->kill_group(SIGKILL).ok());
  EXPECT_TRUE(dies_within(background, 20s));
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcess, ReapedChildIsNeverSignalled) {
  cp::Options options;
  options.new_process_group = true;
  auto child = spawn_sh("exit 0", options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait().ok());
  // Once reaped the id is free for reuse; both calls must be no-ops, not ESRCH or worse.
  EXPECT_TRUE(child->kill(SIGKILL).ok());
  EXPECT_TRUE(child->kill_group(SIGKILL).ok());
  // Waiting again answers from what was seen.
  EXPECT_TRUE(child->wait()->success());
  EXPECT_TRUE(child->try_wait()->has_value());
}

TEST(ChildProcess, DroppingAChildKillsItsGroupAndReapsIt) {
  pid_t leader, background;
  {
    cp::Options options;
    options.new_process_group = true;
    auto child = spawn_sh("sleep 100 & echo $!; sleep 100", options);
    ASSERT_TRUE(child);
    cp::LineReader lines(child->take_stdout());
    background = std::stoi(**lines.next());
    leader = child->pid();
  }
  EXPECT_TRUE(dies_within(background, 20s));
  // Reaped: no zombie of ours is left.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));
}

TEST(ChildProcess, WaitingThreadDoesNotHoldOffKill) {
  auto child = spawn_sh("sleep 100");
  ASSERT_TRUE(child);
  std::optional<cp::ExitStatus> status;
  std::thread waiter([&] { status = *child->wait(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  waiter.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// Leaves no address space for another thread's stack (run in a fresh death-test child, so no
// cached stack of an earlier thread can be reused).
void refuse_new_threads() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  const rlimit lim{limit, limit};
  if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
}

// A refused thread stops the program on the main thread only; another thread gets an error
// that ends it.
TEST(StartThread, RefusedThreadIsFatalOnlyOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        refuse_new_threads();
        cp::start_thread("test", [] {});
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "fatal: failed to spawn thread");
  EXPECT_EXIT(
      {
        // The worker's first allocation maps its own heap, which must already count when the
        // limit is taken, or the slack it leaves behind lets the next thread through.
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        std::string caught;
        std::thread worker([&] {
          caught.reserve(64);
          ready = true;
          while (!go) std::this_thread::yield();
          try {
            cp::start_thread("test", [] {});
          } catch (const cp::ThreadRefused& e) {
            caught = e.what();
          }
        });
        while (!ready) std::this_thread::yield();
        refuse_new_threads();
        go = true;
        worker.join();
        std::fprintf(stderr, "worker: %s\n", caught.c_str());
        std::_Exit(caught.empty() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "worker: failed to spawn thread");
}

TEST(Capture, KeepsTheLimitAndFlagsWhatWasDropped) {
  struct Case {
    size_t written;
    size_t limit;
    bool truncated;
  } cases[] = {{0, 10, false}, {10, 10, false}, {11, 10, true}, {100000, 8192, true}, {8193, 8192, true}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto capture = cp::Capture::start(cp::UniqueFd(fds[0]), c.limit, 7);
    std::string data(c.written, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(cp::write_all(fds[1], data).ok());
    ::close(fds[1]);
    auto got = capture.wait_for(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, data.substr(0, c.limit)) << c.written;
    EXPECT_EQ(got->truncated, c.truncated) << c.written;
  }
}

TEST(Capture, ResultThatComesTooLateIsDroppedSafely) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    auto capture = cp::Capture::start(cp::UniqueFd(fds[0]), 100);
    ASSERT_TRUE(cp::write_all(fds[1], "partial").ok());
    EXPECT_FALSE(capture.wait_for(20ms).has_value());
  }
  // The handle is gone; the reader still owns its buffer, drains the pipe and closes its end.
  ASSERT_TRUE(cp::write_all(fds[1], std::string(300000, 'y')).ok());
  ::close(fds[1]);
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = ::fcntl(fds[0], F_GETFD) == -1;
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

TEST(LineReader, SplitsLinesAcrossReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    for (const char* piece : {"{\"a\":1}\n{\"b\"", ":2}\r\n", "\n", "tail without newline"}) {
      (void)cp::write_all(w, piece);
      std::this_thread::sleep_for(5ms);
    }
    ::close(w);
  });
  cp::LineReader reader{cp::UniqueFd(fds[0])};
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    ASSERT_TRUE(line.ok());
    if (!*line) break;
    lines.push_back(**line);
  }
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "tail without newline"}));
}

TEST(LineReader, RefusesOverlongLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(cp::write_all(fds[1], "short\n" + std::string(200, 'z')).ok());
  ::close(fds[1]);
  cp::LineReader reader{cp::UniqueFd(fds[0]), 100};
  EXPECT_EQ(**reader.next(), "short");
  auto overlong = reader.next();
  ASSERT_FALSE(overlong.ok());
  EXPECT_NE(overlong.error().find("longer than 100"), std::string::npos);
}

TEST(LineReader, EndsOnWakeWhileAnotherWriterKeepsThePipeOpen) {
  int fds[2], wake[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  cp::UniqueFd writer(fds[1]);  // stays open: nothing would end the input otherwise
  ASSERT_TRUE(cp::write_all(fds[1], "first\n").ok());
  cp::LineReader reader{cp::UniqueFd(fds[0])};
  reader.stop_on(wake[0]);
  EXPECT_EQ(**reader.next(), "first");
  std::thread waker([w = wake[1]] {
    std::this_thread::sleep_for(50ms);
    ::close(w);
  });
  auto end = reader.next();
  waker.join();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  ::close(wake[0]);
}

// A descendant that keeps the output open must not hold the reader: it ends with the child,
// after everything the child itself wrote, even a last line without a line feed.
TEST(LineReader, EndsWithTheChildWhileADescendantHoldsTheOutput) {
  cp::Options options;
  options.new_process_group = true;
  auto child = spawn_sh("sleep 30 & echo one; printf 'two'", options);
  ASSERT_TRUE(child);
  ASSERT_GE(child->exit_fd(), 0);
  cp::LineReader reader(child->take_stdout());
  reader.end_on_exit(child->exit_fd());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(**reader.next(), "one");
  EXPECT_EQ(**reader.next(), "two");
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(child->kill_group(SIGKILL).ok());
  EXPECT_TRUE(child->wait().ok());
}

TEST(WriteAllBefore, GivesUpAtTheDeadlineWhenNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  cp::UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string big(1024 * 1024, 'x');
  auto stalled = cp::write_all_before(fds[1], big, std::chrono::steady_clock::now() + 200ms);
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  EXPECT_FALSE(*stalled);

  // With a reader draining the pipe the whole text goes through.
  std::atomic<size_t> drained{0};
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) drained += static_cast<size_t>(n);
  });
  auto done = cp::write_all_before(fds[1], big, std::chrono::steady_clock::now() + 60s);
  write_end.reset();
  reader.join();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_GE(drained.load(), big.size());

  // A reader that has gone is an error, not a wait.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  cp::ignore_broken_pipe();
  auto gone = cp::write_all_before(fds[1], "x", std::chrono::steady_clock::now() + 60s);
  ::close(fds[1]);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("os error 32"), std::string::npos) << gone.error();
}

// A child started with no_new_privs: it and everything it starts can never gain privileges.
TEST(ChildProcess, NoNewPrivsHoldsForTheChildAndAllItStarts) {
  for (bool flag : {false, true}) {
    cp::Options options;
    options.no_new_privs = flag;
    options.new_process_group = true;
    auto child = spawn_sh("grep NoNewPrivs /proc/self/status; sh -c 'grep NoNewPrivs /proc/self/status'", options);
    ASSERT_TRUE(child);
    const std::string expected = flag ? "NoNewPrivs:\t1\n" : "NoNewPrivs:\t0\n";
    EXPECT_EQ(read_all(child->take_stdout()), expected + expected) << flag;
    EXPECT_TRUE(child->wait()->success());
  }
}

// The child started by fork and exec keeps every promise of the posix_spawn one.
TEST(ChildProcess, BothWaysOfStartingBehaveAlike) {
  int leaked_file = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a careless library might
  cp::ignore_broken_pipe();
  const fs::path dir = fs::temp_directory_path() / ("ombrix-cp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "fork and exec" : "posix_spawn");
    cp::Options options;
    options.no_new_privs = flag;
    options.new_process_group = true;
    options.cwd = dir.string();
    options.stdin_mode = cp::Stdio::Pipe;
    options.env = {{"OMBRIX_TEST_VAR", "giá trị"}, {"PATH", ::getenv("PATH")}};
    // Its descriptors, masks, folder, environment and group, and a line read from its input.
    // The descriptors are read from here while the shell waits in its built-in read: a listing run
    // by the shell itself would also see the pipe the shell holds while it starts a pipeline.
    auto child = spawn_sh(
        "echo ready; read line; grep -E '^Sig(Blk|Ign)' /proc/self/status;"
        " echo \"$line|$OMBRIX_TEST_VAR|$(pwd)\"; cut -d' ' -f5 /proc/$$/stat; cat; echo err >&2",
        options);
    ASSERT_TRUE(child);
    cp::UniqueFd stdout_fd = child->take_stdout();
    std::string ready;
    for (char c = 0; c != '\n' && ::read(stdout_fd.get(), &c, 1) == 1;) ready += c;
    ASSERT_EQ(ready, "ready\n");
    EXPECT_EQ(open_fds(child->pid()), (std::set<int>{0, 1, 2}));
    cp::UniqueFd in = child->take_stdin();
    ASSERT_TRUE(cp::write_all(in.get(), "xin chào\n").ok());
    in.reset();
    auto err = cp::Capture::start(child->take_stderr(), 1 << 16);
    std::istringstream out(read_all(std::move(stdout_fd)));
    std::string blocked, ignored, echoed, group;
    std::getline(out, blocked);
    std::getline(out, ignored);
    std::getline(out, echoed);
    std::getline(out, group);
    EXPECT_EQ(std::stoull(blocked.substr(blocked.find('\t') + 1), nullptr, 16), 0u) << blocked;
    EXPECT_EQ(std::stoull(ignored.substr(ignored.find('\t') + 1), nullptr, 16) & ((1ull << 31) - 1), 0u) << ignored;
    EXPECT_EQ(echoed, "xin chào|giá trị|" + dir.string());
    EXPECT_EQ(group, std::to_string(child->pid()));
    auto got_err = err.wait_for(10s);
    ASSERT_TRUE(got_err);
    EXPECT_EQ(got_err->bytes, "err\n");
    EXPECT_TRUE(child->wait()->success());

    cp::Options missing_program;
    missing_program.no_new_privs = flag;
    missing_program.program = "ombrix-no-such-program";
    auto a = cp::Child::spawn(missing_program);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().find("No such file or directory"), std::string::npos) << a.error();

    cp::Options not_runnable;
    not_runnable.no_new_privs = flag;
    not_runnable.program = dir.string();
    auto b = cp::Child::spawn(not_runnable);
    ASSERT_FALSE(b.ok());
    EXPECT_NE(b.error().find("Permission denied"), std::string::npos) << b.error();

    cp::Options missing_folder;
    missing_folder.no_new_privs = flag;
    missing_folder.program = "true";
    missing_folder.cwd = "/nonexistent/ombrix";
    EXPECT_FALSE(cp::Child::spawn(missing_folder).ok());
  }
  fs::remove_all(dir);
  ::close(leaked_file);
}

// A folder handed over by descriptor is the one the child runs in, whatever its name leads to
// by the time the child starts: here the folder was moved away and a link to another put in its
// place.
TEST(ChildProcess, ChildRunsInTheFolderHeldByDescriptor) {
  const fs::path dir = fs::temp_directory_path() / ("ombrix-cwdfd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "checked");
  fs::create_directories(dir / "elsewhere");
  cp::UniqueFd held(::open((dir / "checked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  fs::rename(dir / "checked", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "checked");
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "fork and exec" : "posix_spawn");
    cp::Options options;
    options.no_new_privs = flag;
    options.cwd = (dir / "checked").string();  // the descriptor wins over the name
    options.cwd_fd = held.get();
    options.start_limit = 60s;
    auto child = spawn_sh("pwd -P; ls /proc/self/fd | wc -l", options);
    ASSERT_TRUE(child);
    // Its folder, and no descriptor beyond the three streams and the one ls reads with.
    EXPECT_EQ(read_all(child->take_stdout()), (dir / "moved").string() + "\n4\n");
    EXPECT_TRUE(child->wait()->success());
  }
  fs::remove_all(dir);
}

// Where close_range fails (an older kernel, a filter like this one), the child still closes every
// descriptor of ours, one by one, also those below its own report pipe. Run in a process of its
// own, since the filter cannot be taken back.
TEST(ChildProcess, ChildClosesOurDescriptorsWhereCloseRangeFails) {
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(77);
    if (::syscall(SYS_close_range, 1000u, 1000u, 0u) == 0 || errno != ENOSYS) ::_exit(77);
    // Without close-on-exec, and below the descriptors the start opens.
    if (::open("/dev/null", O_RDONLY) < 0) ::_exit(2);
    cp::Options options;
    options.program = "sh";
    options.args = {"-c", "ls /proc/self/fd | wc -l"};
    options.no_new_privs = true;
    auto child = cp::Child::spawn(options);
    if (!child.ok()) ::_exit(3);
    cp::UniqueFd out = (*child)->take_stdout();
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    // The three streams and the one ls reads with.
    ::_exit(got == "4\n" && (*child)->wait().ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
