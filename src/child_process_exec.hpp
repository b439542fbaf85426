#pragma once

// The steps a new child takes between its fork and its exec, shared by the program (its own
// children) and the run supervisor (the command it runs). Only async-signal-safe system calls:
// the fork may be of a program with threads, so no allocation and no lock.

#include "install_names.hpp"

#include <sys/types.h>

#include <cstdint>

namespace ombrix::child_process::exec_steps {

// What the child needs, all prepared before the fork.
struct ForkPlan {
  const char* const* candidates = nullptr;  // the program's paths to try, in search-path order
  int candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int cwd_fd = -1;  // wins over cwd
  int stdio[3] = {-1, -1, -1};  // the descriptor each standard stream becomes; -1 keeps ours
  bool new_group = false;
  bool no_new_privs = false;
  pid_t parent = -1;  // the process that forks the child
  int landlock_ruleset = -1;
  int report = -1;  // close-on-exec; carries errno when the child fails before exec
  int max_fd = 1024;
};

// One past the highest descriptor number the process may hold (for closing them one by one).
int max_descriptor();
// Ends a child that has not reached exec by the plain system call: _exit may be a sanitizer's,
// which would run its end-of-process work in this copy of the program.
[[noreturn]] void child_exit(int code);
// Writes `err` to the report pipe, then ends.
[[noreturn]] void child_fail(int report, int err);
// Runs in the child after fork: parent-death signal (SIGKILL), group, folder, default signal
// actions, standard streams, the Landlock ruleset, every other descriptor closed, then exec.
[[noreturn]] void fork_child(ForkPlan& plan);

}  // namespace ombrix::child_process::exec_steps

namespace ombrix::child_process::supervisor {

// The run supervisor: a small program of its own beside the program, subreaper of everything its
// run starts. The program starts one ahead of its run (by posix_spawn, so nothing of the program
// is copied) and hands it the run when one is asked for, so that a run's start costs no process
// start of its own.
//
// Its arguments: the protocol tag with the build's version and the program's pid. Descriptors:
// 0-2 /dev/null, kChannelFd a stream socket to the program. It first writes its greeting there
// (an int: 0 ready, kOtherBuild, or the errno it met), then waits for one Request: the header
// with the run's descriptors attached, then `body_size` bytes of NUL-terminated strings: the
// folder's name ("" for none), the candidate paths, the run's argv, its environment. A channel
// that ends before a request (the program has gone) ends it quietly.
inline constexpr const char* kFile = install_layout::kSupervisor.data();
inline constexpr const char* kTag = "ombrix-supervise/2 ";
inline constexpr int kChannelFd = 3;
// Written as the greeting instead of 0 by a supervisor of another build.
inline constexpr int kOtherBuild = -1;
// Written to the run's start report once its command has started (after the errno of a command
// that failed before its exec, if any): a report that ends without it was never taken.
inline constexpr int kStarted = 0;

enum Slot { kStdin, kStdout, kStderr, kReport, kFolder, kRuleset, kSlots };
inline constexpr std::uint32_t kNewGroup = 1, kNoNewPrivs = 2, kFolderByName = 4;

struct Request {
  std::uint32_t body_size = 0;
  std::uint32_t candidates = 0, args = 0, env = 0;
  std::uint32_t flags = 0;
  // Each slot's descriptor as its index among those attached; -1 for none (a standard stream
  // then stays the supervisor's /dev/null).
  std::int32_t slot[kSlots] = {-1, -1, -1, -1, -1, -1};
};
// More than any run's argv and environment may hold.
inline constexpr std::uint32_t kMaxBody = 64u << 20;

// The supervisor's main.
int main(int argc, char** argv);

}  // namespace ombrix::child_process::supervisor
