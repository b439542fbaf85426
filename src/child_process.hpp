#pragma once

// Child processes, their pipes, and threads that read them.
//
// Threads and locks:
// - The spawner thread: started on the first spawn, lives as long as the process, never
//   destroyed. Every child is forked there, and the next run's supervisor is started there ahead
//   of its run once the spawner is idle. Its lock guards its queue of requests and the supervisor
//   waiting for a run; a caller waits on it (lock released) while its request runs, takes the
//   waiting supervisor under it (then hands the run over on its own thread, lock released), and
//   the spawner takes no other lock.
// - Capture threads: one per capture, owning its pipe end; its state lock is held only to store
//   or take the result.
// - Each Child has one lock, held to look at or reap the child or to signal it, never while
//   blocking in a wait.
// - A supervised child's supervisor is a process of its own program (ombrix-supervise), not a
//   thread: it shares no memory and no lock with the program. One waits for the next run at a
//   time; it ends when the program does (its channel closes).

#include "result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::child_process {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Makes the process ignore SIGPIPE, so that writing to a child that has ended fails with EPIPE
// instead of ending the program. Idempotent; spawn() calls it too.
void ignore_broken_pipe();

// Writes all of `data`, retrying on interruption. EPIPE (the reader has gone) is an error.
Status write_all(int fd, std::string_view data);

// Writes all of `data` before `deadline`, waiting for room with poll so that a reader that has
// stopped reading cannot hold the caller past it. Switches `fd` to non-blocking mode (meant for
// the program's own end of a pipe). False when the deadline passed first, with part of the data
// perhaps written.
Result<bool> write_all_before(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

enum class Stdio { Null, Pipe, Inherit };

struct Options {
  // Looked up on the search path when it holds no "/".
  std::string program;
  std::vector<std::string> args;
  // The child's working directory; the program's own when absent.
  std::optional<std::string> cwd;
  // The child's working directory as a descriptor opened (and checked) by the caller: the child
  // changes into it with fchdir, so the folder used is the one checked, whatever its name leads to
  // by then. Takes the place of `cwd`. The caller keeps it open until spawn() returns.
  int cwd_fd = -1;
  // How long spawn() waits for a child started by fork and exec to reach exec; a child that has
  // not by then is killed and reaped, and spawn() fails. No limit when absent.
  std::optional<std::chrono::milliseconds> start_limit;
  // Variables set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Make the child the leader of a new process group (group id = its pid).
  bool new_process_group = false;
  // Start the child with no way to gain privileges (no_new_privs): neither it nor anything it
  // starts can gain them through a set-user-id or file-capability program.
  bool no_new_privs = false;
  // Run the child under a supervisor of its own: ombrix-supervise, a small program beside the
  // program (child_process_exec.hpp), started ahead without copying the program, that is the
  // subreaper of everything the child starts, so that a process which leaves the child's group
  // (setsid, a double fork) comes back to it. When the child ends, when the program asks (kill,
  // kill_group) and when the program itself ends however it ends, the supervisor kills the
  // child's group and everything that came back to it, then ends with the child's own status.
  // The Child is then the supervisor: its pid, its exit descriptor and its status stand for the
  // child's run. Fails with a clear error where the supervisor is missing or of another build.
  bool supervised = false;
  // A Landlock ruleset the child takes on just before it runs the program (no_new_privs first);
  // -1 for none. Stays the caller's; the child fails to start when the kernel refuses it.
  int landlock_ruleset = -1;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// A started child process.
//
// Every descriptor the program opens for it is close-on-exec and the child closes every
// descriptor above 2 before it runs, so no child sees another child's pipes. The child starts
// with SIGPIPE at its default action and an empty signal mask.
//
// Once the child has been reaped its pid may belong to another process, so kill() and
// kill_group() do nothing from then on. try_wait() looks at an ended child without reaping it:
// until wait() reaps it the zombie keeps its pid and group id reserved, which is what makes
// "notice the exit, then kill what the child left in its group" safe.
//
// Safe to use from several threads. The destructor kills a child that has not been reaped yet
// (its whole group when it has one) and reaps it.
//
// Every child is forked on one spawner thread that lives as long as the process, and gets a
// parent-death signal (SIGKILL) from there: a child ends with the program even when the program
// is killed. Callers wait for that thread while it forks; it takes no lock of theirs and never
// waits for another thread.
class Child {
 public:
  static Result<std::unique_ptr<Child>> spawn(const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool own_group() const { return own_group_; }
  // A descriptor that turns readable once the child itself has ended (a pidfd), whatever its
  // descendants still hold open; -1 where the system gives none. Owned by the Child.
  int exit_fd() const { return exit_fd_.get(); }

  // The program's ends of the pipes (invalid for streams that are not piped). Each can be
  // taken once; what is not taken closes with the Child.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Nothing while the child runs; its status once it has ended. Does not reap.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends, then reaps it.
  Result<ExitStatus> wait();
  // Sends `sig` to the child. Does nothing once it has been reaped. A supervised child's run is
  // ended whatever the signal.
  Status kill(int sig);
  // Sends `sig` to the child's process group. Only for a child started in its own group; does
  // nothing once it has been reaped. A supervised child's run is ended whatever the signal.
  Status kill_group(int sig);

 private:
  Child() = default;
  Result<std::optional<ExitStatus>> peek(bool block);

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool supervised_ = false;
  std::mutex mutex_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd exit_fd_;
};

// The folders the program's own run path names ($ORIGIN expanded), in order: where its
// companions are (beside the installed program; the build's program folder for the build's
// programs). Neither LD_LIBRARY_PATH nor the system's folders.
std::vector<std::string> run_path_folders();

// Raised by start_thread off the main thread when the system refuses a thread. It ends the
// calling thread: let it escape to that thread's body, which logs it.
struct ThreadRefused : std::runtime_error {
  ThreadRefused() : std::runtime_error("failed to spawn thread") {}
};

// Starts a detached thread running `body`. What escapes `body` is caught and logged under
// `area`. When the system refuses the thread, the program stops with "failed to spawn thread"
// if this is the main thread; any other calling thread gets ThreadRefused.
void start_thread(std::string_view area, std::function<void()> body);

// What a capture kept of a pipe.
struct Captured {
  std::string bytes;
  // True when the pipe delivered more than the limit.
  bool truncated = false;
};

// Reads a pipe to its end on a thread of its own, keeping the first `limit` bytes and reading
// (and dropping) the rest. The thread owns the pipe end and the buffer it fills, so it can
// outlive this handle safely: when nobody waits any more its result is simply dropped. A read
// error ends the capture with what it has.
class Capture {
 public:
  static Capture start(UniqueFd fd, std::size_t limit, std::size_t chunk = 8192);
  // Waits up to `timeout` for the result. Nothing when it has not come in time.
  std::optional<Captured> wait_for(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit Capture(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Splits what a descriptor delivers into lines, for line protocols over a child's output.
// Blocking; meant to be driven by one reader thread.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t max_line = 64 * 1024 * 1024, std::size_t chunk = 65536)
      : fd_(std::move(fd)), max_line_(max_line), chunk_(chunk == 0 ? 1 : chunk) {}
  // Also ends input as soon as `wake_fd` turns readable or hung up (its writer closed it), even
  // while another process keeps the read side's writer open. The caller keeps `wake_fd` open.
  void stop_on(int wake_fd) { wake_fd_ = wake_fd; }
  // Ends input once the child behind `exit_fd` (Child::exit_fd) has ended: what the pipe held at
  // that moment is still delivered, but a descendant that keeps the pipe open cannot hold the
  // reader. The caller keeps `exit_fd` open.
  void end_on_exit(int exit_fd) { exit_fd_ = exit_fd; }
  // The same where there is no exit descriptor: `ended` is asked in short slices while the
  // reader waits, and true once the child has ended.
  void end_on_exit(std::function<bool()> ended) { ended_ = std::move(ended); }
  // The next line without its line feed (and without a carriage return before it); a last
  // line without line feed is returned too. Nothing at end of input. An error when reading
  // fails or a line is longer than `max_line` bytes.
  Result<std::optional<std::string>> next();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::size_t max_line_;
  std::size_t chunk_;
  int wake_fd_ = -1;
  int exit_fd_ = -1;
  std::function<bool()> ended_;
  // Bytes still to read after the child's exit was seen; nothing while it runs.
  std::optional<std::size_t> left_after_exit_;
  std::vector<char> chunk_buf_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace ombrix::child_process
