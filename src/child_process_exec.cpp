#include "child_process_exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ombrix::child_process::exec_steps {
namespace {

// The kernel's confinement (plain system calls).
void confine(const ForkPlan& plan) {
  if (plan.landlock_ruleset < 0) return;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan.report, errno);
#ifndef SYS_landlock_restrict_self
  constexpr long SYS_landlock_restrict_self = 446;
#endif
  if (::syscall(SYS_landlock_restrict_self, plan.landlock_ruleset, 0) != 0) child_fail(plan.report, errno);
}

}  // namespace

int max_descriptor() {
  struct rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    return static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  return 1024;
}

void child_exit(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

void child_fail(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  child_exit(127);
}

void fork_child(ForkPlan& plan) {
  // Ends with the thread that forked it, which lives as long as its process; a parent that is
  // already gone would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) child_exit(127);
  // Descriptors in the way of the standard streams move up first.
  if (plan.report < 3) {
    int moved = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) child_exit(127);
    plan.report = moved;
  }
  for (int& fd : plan.stdio)
    if (fd >= 0 && fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) child_fail(plan.report, errno);
      fd = moved;
    }
  if (plan.new_group && ::setpgid(0, 0) != 0) child_fail(plan.report, errno);
  // Before the standard streams are replaced: the folder's descriptor may sit below 3.
  if (plan.cwd_fd >= 0 && ::fchdir(plan.cwd_fd) != 0) child_fail(plan.report, errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  for (int i = 0; i < 3; ++i)
    if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) child_fail(plan.report, errno);
  if (plan.cwd_fd < 0 && plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.report, errno);
  confine(plan);
  // Everything above the standard streams closes, except the report pipe (close-on-exec); where
  // close_range fails (an older kernel), one by one.
  if (plan.report > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.report - 1), 0u) != 0)
    for (int fd = 3; fd < plan.report; ++fd) (void)::close(fd);
  if (::syscall(SYS_close_range, static_cast<unsigned>(plan.report + 1), ~0u, 0u) != 0)
    for (int fd = plan.report + 1; fd < plan.max_fd; ++fd) (void)::close(fd);
  if (plan.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan.report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  bool denied = false;
  for (int i = 0; i < plan.candidate_count; ++i) {
    ::execve(plan.candidates[i], plan.argv, plan.envp);
    err = errno;
    if (err == EACCES) denied = true;
    // As a search-path lookup does: go on past names that are not there.
    if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
  }
  child_fail(plan.report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

}  // namespace ombrix::child_process::exec_steps
