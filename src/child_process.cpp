#include "child_process.hpp"

#include "log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

extern char** environ;

namespace ombrix::child_process {
namespace {

using ombrix::os_error;

// Static initialisation runs on the main thread.
const std::thread::id main_thread = std::this_thread::get_id();

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  return status;
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// What a child started by fork needs, all prepared before fork: between fork and exec the child
// makes only async-signal-safe calls (no allocation, no locks).
struct ForkPlan {
  std::vector<const char*> candidates;  // the program's paths to try, in search-path order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int cwd_fd = -1;  // wins over cwd
  int start_limit_ms = -1;  // the parent's wait for exec; -1: none
  int stdio[3] = {-1, -1, -1};  // the descriptor each standard stream becomes; -1 keeps ours
  bool new_group = false;
  bool no_new_privs = false;
  bool supervise = false;
  pid_t parent = -1;  // the process that forks the child
  int landlock_ruleset = -1;
  int report = -1;  // close-on-exec; carries errno when the child fails before exec
  int max_fd = 1024;
};

// Ends a forked child that has not reached exec by the plain system call: _exit may be a
// sanitizer's, which would run its end-of-process work in this copy of the program.
[[noreturn]] void child_exit(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

[[noreturn]] void child_fail(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  child_exit(127);
}

// The kernel's confinement, taken on in the child (async-signal-safe: plain system calls).
void confine(const ForkPlan& plan) {
  if (plan.landlock_ruleset < 0) return;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan.report, errno);
#ifndef SYS_landlock_restrict_self
  constexpr long SYS_landlock_restrict_self = 446;
#endif
  if (::syscall(SYS_landlock_restrict_self, plan.landlock_ruleset, 0) != 0) child_fail(plan.report, errno);
}

// Runs in the child after fork.
[[noreturn]] void fork_child(ForkPlan& plan) {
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
  for (const char* path : plan.candidates) {
    ::execve(path, plan.argv, plan.envp);
    err = errno;
    if (err == EACCES) denied = true;
    // As a search-path lookup does: go on past names that are not there.
    if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
  }
  child_fail(plan.report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// ---- the supervisor: async-signal-safe calls only (it is a fork of a threaded program) ----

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
  // Raw system calls: no library wrapper (nor a sanitizer's) runs in this fork.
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

// The supervisor of one run: subreaper of all the run starts, ended by the parent-death signal
// with the program. Every signal stays blocked; the ones it acts on are taken by sigwaitinfo.
[[noreturn]] void supervise(ForkPlan& plan) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != plan.parent) child_exit(127);
  // A group of its own: what is sent to the program's group does not end it before the run.
  (void)::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) child_fail(plan.report, errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
  plan.parent = ::getpid();
  const pid_t payload = ::_Fork();
  if (payload < 0) child_fail(plan.report, errno);
  if (payload == 0) fork_child(plan);
  // Holds none of the program's descriptors: the pipes and the report pipe see their end
  // without it.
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

// Starts the child by fork and exec; its pid, or the error the child met before exec.
Result<pid_t> fork_exec(ForkPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{os_error(errno)};
  UniqueFd report_read(report[0]), report_write(report[1]);
  plan.report = report_write.get();
  struct rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    plan.max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));

  // No handler of ours may run in the child before the defaults are back.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent = ::getpid();
  // _Fork runs no fork handlers: no library code of ours runs in the child before exec.
  pid_t pid = ::_Fork();
  if (pid == 0) {
    if (plan.supervise) supervise(plan);
    fork_child(plan);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error{os_error(fork_errno)};
  report_write.reset();

  // The report pipe closes at exec; a child stuck before it is not waited for past the limit.
  const auto start_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.start_limit_ms);
  int err = 0;
  ssize_t n;
  for (;;) {
    if (plan.start_limit_ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(start_deadline - std::chrono::steady_clock::now());
      pollfd p{report_read.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0 && left.count() > 0) continue;
      if (rc == 0) {
        ::kill(pid, SIGKILL);
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return Error{"child did not start within its time limit"};
      }
    }
    n = ::read(report_read.get(), &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return Error{os_error(err)};
  }
  return pid;
}

// The child by posix_spawn: its pid.
Result<pid_t> spawn_posix(const Options& options, const Stdio (&modes)[3], const UniqueFd (&child_end)[3], char** argv,
                          char** env) {
  SpawnSetup setup;
  if (int err = posix_spawn_file_actions_init(&setup.actions)) return Error{os_error(err)};
  setup.actions_ok = true;
  if (int err = posix_spawnattr_init(&setup.attr)) return Error{os_error(err)};
  setup.attr_ok = true;

  auto check = [](int err) -> Status {
    if (err) return Error{os_error(err)};
    return {};
  };
  if (options.cwd_fd >= 0) {
    if (auto s = check(posix_spawn_file_actions_addfchdir_np(&setup.actions, options.cwd_fd)); !s) return Error{s.error()};
  } else if (options.cwd) {
    if (auto s = check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str())); !s) return Error{s.error()};
  }
  for (int i = 0; i < 3; ++i) {
    int err = 0;
    switch (modes[i]) {
      case Stdio::Null:
        err = posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        err = posix_spawn_file_actions_adddup2(&setup.actions, child_end[i].get(), i);
        break;
      case Stdio::Inherit:
        break;
    }
    if (err) return Error{os_error(err)};
  }
  // Whatever the program holds without close-on-exec (a library's descriptor) stays out too.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return Error{os_error(err)};

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  if (int err = posix_spawnattr_setflags(&setup.attr, flags)) return Error{os_error(err)};

  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv, env))
    return Error{os_error(err)};
  return pid;
}

// The child by fork and exec, for what posix_spawn cannot set: its pid.
Result<pid_t> spawn_forked(const Options& options, const Stdio (&modes)[3], const UniqueFd (&child_end)[3],
                           char** argv, char** env) {
  ForkPlan plan;
  // The search path is the program's own, as for posix_spawnp.
  std::vector<std::string> paths;
  if (options.program.find('/') != std::string::npos) {
    paths.push_back(options.program);
  } else if (!options.program.empty()) {
    const char* search = ::getenv("PATH");
    std::string_view dirs = search ? search : "/bin:/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
      size_t colon = std::min(dirs.find(':', at), dirs.size());
      std::string_view dir = dirs.substr(at, colon - at);
      paths.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + options.program);
      at = colon + 1;
    }
  }
  for (const auto& p : paths) plan.candidates.push_back(p.c_str());
  plan.argv = argv;
  plan.envp = env;
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.cwd_fd = options.cwd_fd;
  if (options.start_limit)
    plan.start_limit_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(options.start_limit->count(), 0, INT_MAX));
  UniqueFd null_in, null_out;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) plan.stdio[i] = child_end[i].get();
    if (modes[i] == Stdio::Null) {
      UniqueFd& null = i == 0 ? null_in : null_out;
      if (!null) null.reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return Error{os_error(errno)};
      plan.stdio[i] = null.get();
    }
  }
  plan.new_group = options.new_process_group;
  plan.no_new_privs = options.no_new_privs || options.landlock_ruleset >= 0;
  plan.supervise = options.supervised;
  plan.landlock_ruleset = options.landlock_ruleset;
  return fork_exec(plan);
}

// The thread every child is forked on. It lives as long as the process, so that the children's
// parent-death signal fires only when the program ends; it blocks every signal. Never destroyed.
struct Spawner {
  struct Job {
    const std::function<void()>* run;
    bool done = false;
    std::exception_ptr failed;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Job*> jobs;
  bool started = false;
  bool refused = false;
};

Spawner& SPAWNER() {
  static auto* s = new Spawner;
  return *s;
}

void spawner_main(Spawner& s) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  std::unique_lock guard(s.lock);
  for (;;) {
    s.changed.wait(guard, [&] { return !s.jobs.empty(); });
    Spawner::Job* job = s.jobs.front();
    s.jobs.pop_front();
    guard.unlock();
    try {
      (*job->run)();
    } catch (...) {
      job->failed = std::current_exception();
    }
    guard.lock();
    job->done = true;
    s.changed.notify_all();
  }
}

// Runs `run` on the spawner thread and waits for it. False when the system refused the thread.
bool on_spawner(const std::function<void()>& run) {
  auto& s = SPAWNER();
  std::unique_lock guard(s.lock);
  if (!s.started) {
    s.started = true;
    try {
      std::thread([&s] { spawner_main(s); }).detach();
    } catch (const std::system_error&) {
      s.refused = true;
    }
  }
  if (s.refused) return false;
  Spawner::Job job{&run};
  s.jobs.push_back(&job);
  s.changed.notify_all();
  s.changed.wait(guard, [&] { return job.done; });
  if (job.failed) std::rethrow_exception(job.failed);
  return true;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<bool> write_all_before(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error{os_error(errno)};
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error{os_error(errno)};
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{os_error(errno)};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000)));
    if (rc < 0 && errno != EINTR) return Error{os_error(errno)};
    // A hung-up reader shows on the next write as EPIPE.
  }
  return true;
}

Result<std::unique_ptr<Child>> Child::spawn(const Options& options) {
  ignore_broken_pipe();

  // The C interfaces stop at a NUL byte: the child would run something other than was asked.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(options.program) || (options.cwd && has_nul(*options.cwd));
  for (const auto& a : options.args) nul = nul || has_nul(a);
  for (const auto& [k, v] : options.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return Error{"nul byte found in provided data"};

  // The program's ends and the child's ends of each piped stream; all close-on-exec, so a child
  // started by another thread at the same moment cannot inherit them.
  UniqueFd parent_end[3], child_end[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error(errno)};
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    if (i == 0) {
      child_end[i] = std::move(read_end);
      parent_end[i] = std::move(write_end);
    } else {
      child_end[i] = std::move(write_end);
      parent_end[i] = std::move(read_end);
    }
  }

  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  arg_storage.push_back(options.program);
  for (const auto& a : options.args) arg_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string_view name = entry.substr(0, eq);
      bool overridden = false;
      for (const auto& [k, v] : options.env)
        if (k == name) overridden = true;
      if (!overridden) env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  Result<pid_t> started = Error{std::string("not started")};
  const std::function<void()> fork_it = [&] { started = spawn_forked(options, modes, child_end, argv.data(), env); };
  // Without the spawner thread a child gets no parent-death signal: one that needs no fork of its
  // own is spawned as before, the others forked here.
  if (!on_spawner(fork_it)) {
    if (options.no_new_privs || options.supervised || options.landlock_ruleset >= 0)
      fork_it();
    else
      started = spawn_posix(options, modes, child_end, argv.data(), env);
  }
  if (!started) return Error{started.error()};
  const pid_t pid = *started;

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->own_group_ = options.new_process_group;
  child->supervised_ = options.supervised;
  child->stdin_ = std::move(parent_end[0]);
  child->stdout_ = std::move(parent_end[1]);
  child->stderr_ = std::move(parent_end[2]);
  // Unreaped, the pid cannot be reused, so the pidfd names this child.
  child->exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

Child::~Child() {
  bool reaped;
  {
    std::lock_guard lock(mutex_);
    reaped = reaped_;
  }
  if (!reaped) {
    if (own_group_)
      (void)kill_group(SIGKILL);
    else
      (void)kill(SIGKILL);
    (void)wait();
  }
}

UniqueFd Child::take_stdin() { return std::move(stdin_); }
UniqueFd Child::take_stdout() { return std::move(stdout_); }
UniqueFd Child::take_stderr() { return std::move(stderr_); }

Result<std::optional<ExitStatus>> Child::peek(bool block) {
  if (block) {
    // Waiting without the lock lets kill() get through meanwhile.
    {
      std::lock_guard lock(mutex_);
      if (status_) return status_;
    }
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    if (rc != 0) return Error{os_error(errno)};
    status_ = status_from(info);
    return status_;
  }
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return Error{os_error(errno)};
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return peek(false); }

Result<ExitStatus> Child::wait() {
  auto seen = peek(true);
  if (!seen) return Error{seen.error()};
  std::lock_guard lock(mutex_);
  if (!reaped_) {
    int raw;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return **seen;
}

Status Child::kill(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_) return {};
  // The supervisor ends the whole run on this signal.
  if (supervised_) sig = SIGTERM;
  if (::kill(pid_, sig) != 0) return Error{os_error(errno)};
  return {};
}

Status Child::kill_group(int sig) {
  std::lock_guard lock(mutex_);
  if (!own_group_) return Error{"child has no process group of its own"};
  if (reaped_) return {};
  if (supervised_) {
    if (::kill(pid_, SIGTERM) != 0 && errno != ESRCH) return Error{os_error(errno)};
    return {};
  }
  // The unreaped leader (alive or a zombie) keeps the group id from being reused.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return Error{os_error(errno)};
  return {};
}

void start_thread(std::string_view area, std::function<void()> body) {
  std::string name(area);
  try {
    std::thread([name, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        log(name, "thread failed: {}", e.what());
      } catch (...) {
        log(name, "thread failed: unknown error");
      }
    }).detach();
  } catch (const std::system_error&) {
    if (std::this_thread::get_id() == main_thread) fatal("failed to spawn thread");
    throw ThreadRefused();
  }
}

struct Capture::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Captured> result;
};

Capture Capture::start(UniqueFd fd, std::size_t limit, std::size_t chunk) {
  auto state = std::make_shared<State>();
  auto owned = std::make_shared<UniqueFd>(std::move(fd));
  start_thread("child_process", [state, owned, limit, chunk] {
    Captured out;
    std::vector<char> buf(chunk == 0 ? 1 : chunk);
    for (;;) {
      ssize_t n = ::read(owned->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t got = static_cast<size_t>(n);
      size_t keep = out.bytes.size() < limit ? std::min(got, limit - out.bytes.size()) : 0;
      out.bytes.append(buf.data(), keep);
      if (keep < got) out.truncated = true;
    }
    owned->reset();
    std::lock_guard lock(state->mutex);
    state->result = std::move(out);
    state->ready.notify_all();
  });
  return Capture(std::move(state));
}

std::optional<Captured> Capture::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  if (!state_->ready.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
  std::optional<Captured> out = std::move(state_->result);
  state_->result.reset();
  lock.unlock();
  state_.reset();
  return out;
}

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return std::optional<std::string>{};
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() > max_line_) return Error{fmt::format("line longer than {} bytes", max_line_)};
    if (left_after_exit_ && *left_after_exit_ == 0) {
      eof_ = true;
      continue;
    }
    if (!left_after_exit_ && (wake_fd_ >= 0 || exit_fd_ >= 0 || ended_)) {
      // Without an exit descriptor the child's end is asked for in short slices.
      const bool ask = exit_fd_ < 0 && ended_;
      pollfd p[3] = {{fd_.get(), POLLIN, 0}, {wake_fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
      int rc = ::poll(p, 3, ask ? 50 : -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Error{os_error(errno)};
      }
      if (wake_fd_ >= 0 && p[1].revents) return std::optional<std::string>{};
      if ((exit_fd_ >= 0 && p[2].revents) || (ask && ended_())) {
        // What the child wrote before it ended is in the pipe now; nothing later counts.
        int pending = 0;
        if (::ioctl(fd_.get(), FIONREAD, &pending) != 0) pending = 0;
        left_after_exit_ = static_cast<std::size_t>(std::max(pending, 0));
        continue;
      }
      if (rc == 0) continue;
    }
    chunk_buf_.resize(left_after_exit_ ? std::min(chunk_, *left_after_exit_) : chunk_);
    ssize_t n = ::read(fd_.get(), chunk_buf_.data(), chunk_buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error(errno)};
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk_buf_.data(), static_cast<size_t>(n));
      if (left_after_exit_) *left_after_exit_ -= std::min(*left_after_exit_, static_cast<size_t>(n));
    }
  }
}

}  // namespace ombrix::child_process
