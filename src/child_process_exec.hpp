#pragma once

// The steps a new child takes between its fork and its exec, shared by the program (its own
// children) and the run supervisor (the command it runs). Only async-signal-safe system calls:
// the fork may be of a program with threads, so no allocation and no lock.

#include "install_names.hpp"

#include <sys/types.h>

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

// The run supervisor: a small program of its own beside the program (started by posix_spawn, so
// starting a run never copies the program), subreaper of everything its run starts.
//
// Its arguments: the protocol tag with the build's version, the program's pid, the flags, the
// folder's name ("" for none), the number of candidate paths, the candidates, then the run's
// argv. Descriptors: 0-2 the run's standard streams, kReportFd the start report, kFolderFd the
// folder (flag 'C'), kRulesetFd the Landlock ruleset (flag 'L'). Flags: 'g' the run in a group
// of its own, 'n' no_new_privs, 'p' the folder by name, '-' none.
inline constexpr const char* kFile = install_layout::kSupervisor.data();
inline constexpr const char* kTag = "ombrix-supervise/1 ";
inline constexpr int kReportFd = 3;
inline constexpr int kFolderFd = 4;
inline constexpr int kRulesetFd = 5;
// Written to the start report instead of an errno by a supervisor of another build.
inline constexpr int kOtherBuild = -1;

// The supervisor's main.
int main(int argc, char** argv);

}  // namespace ombrix::child_process::supervisor
