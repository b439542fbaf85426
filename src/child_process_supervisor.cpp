#include "child_process_exec.hpp"

#include "ombrix/build_settings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ombrix::child_process::supervisor {
namespace {

using exec_steps::child_exit;
using exec_steps::child_fail;

// Fills `out` with the supervisor's children other than `payload`; how many, or -1 when they
// cannot be listed.
int list_children(pid_t self, pid_t payload, pid_t* out, int max) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  for (pid_t v = self; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* at = path + std::strlen(path);
  while (n > 0) *at++ = digits[--n];
  std::memcpy(at, "/children", sizeof "/children");
  // Raw system calls: the same in every build.
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t len = 0;
  for (ssize_t r; len < static_cast<ssize_t>(sizeof buf) &&
                  ((r = ::syscall(SYS_read, fd, buf + len, sizeof buf - static_cast<size_t>(len))) > 0 ||
                   (r < 0 && errno == EINTR));)
    if (r > 0) len += r;
  (void)::syscall(SYS_close, fd);
  int count = 0;
  long value = -1;
  for (ssize_t i = 0; i <= len && count < max; ++i) {
    if (i < len && buf[i] >= '0' && buf[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
      continue;
    }
    // A number cut by a full buffer is read again next round.
    if (value > 0 && value != payload && !(i == len && len == static_cast<ssize_t>(sizeof buf)))
      out[count++] = static_cast<pid_t>(value);
    value = -1;
  }
  return count;
}

// Kills the run (the payload's group, the payload and everything that came back to the
// supervisor, round after round as their own children come back), then ends as the payload did.
// Once the payload has ended, every process of the run has a chain of parents up to a child of
// the supervisor: when none is left, nothing of the run is.
[[noreturn]] void end_run(pid_t payload, bool group) {
  const pid_t self = ::getpid();
  if (group) (void)::kill(-payload, SIGKILL);
  (void)::kill(payload, SIGKILL);
  {
    // Ended, not reaped (its id stays reserved); its children have come back here.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(payload), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  pid_t kids[256];
  for (;;) {
    const int n = list_children(self, payload, kids, 256);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) (void)::kill(kids[i], SIGKILL);
    // Once a killed process is reaped, its own children have come back here.
    for (int i = 0; i < n; ++i)
      while (::waitpid(kids[i], nullptr, 0) < 0 && errno == EINTR) {
      }
    if (group) (void)::kill(-payload, SIGKILL);
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(payload), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) child_exit(info.si_status);
  const int sig = info.si_status;
  const struct rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(sig, &dfl, nullptr);
  (void)::kill(self, sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  child_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  const int report = kReportFd;
  const std::size_t tag = std::strlen(kTag);
  if (argc < 6 || std::strncmp(argv[1], kTag, tag) != 0 || std::string_view(argv[1] + tag) != build::package_version)
    child_fail(report, kOtherBuild);
  (void)::fcntl(report, F_SETFD, FD_CLOEXEC);
  char* end = nullptr;
  const long parent = std::strtol(argv[2], &end, 10);
  // Ends with the program's spawner thread, which lives as long as the program; a program that is
  // already gone would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || parent <= 0 || ::getppid() != parent) child_fail(report, ESRCH);
  const char* flags = argv[3];
  auto has = [&](char f) { return std::strchr(flags, f) != nullptr; };
  const long count = std::strtol(argv[5], &end, 10);
  if (count < 0 || count > argc - 7) child_fail(report, EINVAL);
  // A group of its own: what is sent to the program's group does not end it before the run.
  (void)::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) child_fail(report, errno);
  // Every signal stays blocked (as the program started it); the ones it acts on are taken by
  // sigwaitinfo.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  exec_steps::ForkPlan plan;
  plan.candidates = argv + 6;
  plan.candidate_count = static_cast<int>(count);
  plan.argv = argv + 6 + count;
  plan.envp = environ;
  plan.cwd = has('p') ? argv[4] : nullptr;
  plan.cwd_fd = has('C') ? kFolderFd : -1;
  plan.new_group = has('g');
  plan.no_new_privs = has('n');
  plan.landlock_ruleset = has('L') ? kRulesetFd : -1;
  plan.report = report;
  plan.max_fd = exec_steps::max_descriptor();
  plan.parent = ::getpid();
  const pid_t payload = ::_Fork();
  if (payload < 0) child_fail(report, errno);
  if (payload == 0) exec_steps::fork_child(plan);
  // Holds no descriptor of the run: the pipes and the report pipe see their end without it.
  if (::syscall(SYS_close_range, 0u, ~0u, 0u) != 0)
    for (int fd = 0; fd < plan.max_fd; ++fd) (void)::close(fd);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, sig);
  const pid_t self = ::getpid();
  pid_t kids[256];
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(payload), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == payload)
      break;
    // Processes that came back and have ended since.
    const int n = list_children(self, payload, kids, 256);
    for (int i = 0; i < n; ++i) (void)::waitpid(kids[i], nullptr, WNOHANG);
    siginfo_t got{};
    const int sig = ::sigwaitinfo(&wanted, &got);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
  }
  end_run(payload, plan.new_group);
}

}  // namespace ombrix::child_process::supervisor
