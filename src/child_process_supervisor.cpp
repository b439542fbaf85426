#include "child_process_exec.hpp"

#include "ombrix/build_settings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// Reads exactly `size` bytes; false at an early end or an error.
bool read_exact(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, to, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The next `count` strings of the body from `at` into a null-terminated array; false when the body
// holds fewer.
bool take_strings(char*& at, char* end, std::uint32_t count, char**& out) {
  out = static_cast<char**>(std::calloc(count + 1u, sizeof(char*)));
  if (out == nullptr) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    char* nul = static_cast<char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
    if (nul == nullptr) return false;
    out[i] = at;
    at = nul + 1;
  }
  return true;
}

// The run's command, started sharing the supervisor's memory until its exec (as posix_spawn
// does): nothing of the supervisor is copied.
alignas(64) char launch_stack[64 * 1024];

int launch(void* arg) {
  // Its own copy: the steps move descriptors in the plan.
  exec_steps::ForkPlan plan = *static_cast<const exec_steps::ForkPlan*>(arg);
  exec_steps::fork_child(plan);
}

}  // namespace

int main(int argc, char** argv) {
  const int channel = kChannelFd;
  const std::size_t tag = std::strlen(kTag);
  int greeting = 0;
  if (argc != 3 || std::strncmp(argv[1], kTag, tag) != 0 || std::string_view(argv[1] + tag) != build::package_version) {
    greeting = kOtherBuild;
  } else {
    char* end = nullptr;
    const long parent = std::strtol(argv[2], &end, 10);
    // Ends with the program's spawner thread, which lives as long as the program; a program that
    // is already gone would never send it. (SIGTERM stays blocked until the run is waited for.)
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || parent <= 0 || ::getppid() != parent)
      greeting = ESRCH;
    else if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
      greeting = errno;
  }
  (void)::fcntl(channel, F_SETFD, FD_CLOEXEC);
  // Every signal stays blocked (as the program started it); the ones it acts on are taken by
  // sigwaitinfo.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::write(channel, &greeting, sizeof greeting) != static_cast<ssize_t>(sizeof greeting) || greeting != 0)
    child_exit(127);

  Request request;
  int passed[kSlots];
  int passed_count = 0;
  {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)];
    iovec io{&request, sizeof request};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(channel, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // No run came: the program has gone, or let this one go.
    if (n == 0) child_exit(0);
    if (n != static_cast<ssize_t>(sizeof request) || (msg.msg_flags & MSG_CTRUNC)) child_exit(127);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < count && passed_count < kSlots; ++i)
        std::memcpy(&passed[passed_count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
  }
  auto slot = [&](Slot s) { return request.slot[s] >= 0 && request.slot[s] < passed_count ? passed[request.slot[s]] : -1; };
  const int report = slot(kReport);
  if (report < 0 || request.body_size > kMaxBody) child_exit(127);
  char* body = static_cast<char*>(std::malloc(request.body_size + 1u));
  if (body == nullptr) child_fail(report, ENOMEM);
  if (!read_exact(channel, body, request.body_size)) child_exit(127);
  (void)::close(channel);
  char* at = body;
  char* const end = body + request.body_size;
  char** folder = nullptr;
  char** candidates = nullptr;
  char** run_argv = nullptr;
  char** run_env = nullptr;
  if (!take_strings(at, end, 1, folder) || !take_strings(at, end, request.candidates, candidates) ||
      !take_strings(at, end, request.args, run_argv) || !take_strings(at, end, request.env, run_env))
    child_fail(report, EINVAL);

  exec_steps::ForkPlan plan;
  plan.candidates = candidates;
  plan.candidate_count = static_cast<int>(request.candidates);
  plan.argv = run_argv;
  plan.envp = run_env;
  plan.cwd = (request.flags & kFolderByName) ? folder[0] : nullptr;
  plan.cwd_fd = slot(kFolder);
  for (int i = 0; i < 3; ++i) plan.stdio[i] = slot(static_cast<Slot>(kStdin + i));
  plan.new_group = (request.flags & kNewGroup) != 0;
  plan.no_new_privs = (request.flags & kNoNewPrivs) != 0;
  plan.landlock_ruleset = slot(kRuleset);
  plan.report = report;
  plan.max_fd = exec_steps::max_descriptor();
  plan.parent = ::getpid();
  // The caller waits until the command has reached exec (or failed before it).
  const pid_t payload = ::clone(launch, launch_stack + sizeof launch_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (payload < 0) child_fail(report, errno);
  // The command reached exec (or wrote why not, before this): the run was taken.
  const int taken = kStarted;
  (void)::write(report, &taken, sizeof taken);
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
