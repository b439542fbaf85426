#include "child_process.hpp"

#include "child_process_exec.hpp"

#include "log.hpp"
#include "ombrix/build_settings.hpp"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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
  // 0, or the error.
  int init() {
    if (int err = posix_spawn_file_actions_init(&actions)) return err;
    actions_ok = true;
    if (int err = posix_spawnattr_init(&attr)) return err;
    attr_ok = true;
    return 0;
  }
  // Each standard stream: /dev/null, the descriptor `from` names (a pipe's end), or ours.
  int add_stdio(const Stdio (&modes)[3], const int (&from)[3]) {
    for (int i = 0; i < 3; ++i) {
      int err = 0;
      if (modes[i] == Stdio::Null)
        err = posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      if (modes[i] == Stdio::Pipe) err = posix_spawn_file_actions_adddup2(&actions, from[i], i);
      if (err) return err;
    }
    return 0;
  }
};

using exec_steps::ForkPlan;

// Reads one int from `fd`, waiting until `deadline` at most when `limit_ms` is not -1: how many of
// its bytes came before the end, or nothing when the deadline passed first.
std::optional<ssize_t> read_int_before(int fd, int& value, int limit_ms, std::chrono::steady_clock::time_point deadline) {
  char* to = reinterpret_cast<char*>(&value);
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof value)) {
    if (limit_ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0 && left.count() > 0) continue;
      if (rc == 0) return std::nullopt;
    }
    const ssize_t n = ::read(fd, to + got, sizeof value - static_cast<std::size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// Waits for the start report of the child `pid`: its pid once the child reached exec (the
// report pipe closed, or with `supervised` the supervisor's word that it started the command),
// the error it met before; a child stuck before exec is not waited for past `limit_ms` (-1: no
// limit).
Result<pid_t> await_start(UniqueFd report_read, pid_t pid, int limit_ms, bool supervised = false) {
  auto reap = [pid] {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  };
  int err = 0;
  const auto read = read_int_before(report_read.get(), err, limit_ms,
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms));
  if (!read) {
    ::kill(pid, SIGKILL);
    reap();
    return Error{"child did not start within its time limit"};
  }
  const ssize_t n = *read;
  if (supervised && n == static_cast<ssize_t>(sizeof err) && err == supervisor::kStarted) return pid;
  if (n == static_cast<ssize_t>(sizeof err)) {
    reap();
    return Error{os_error(err)};
  }
  if (supervised) {
    // Gone with the run's descriptors before it said so (killed from outside): whether the command
    // began cannot be told, so it is not started again.
    reap();
    return Error{fmt::format("{} ended before its run", supervisor::kFile)};
  }
  return pid;
}

// Starts the child by fork and exec; its pid, or the error the child met before exec.
Result<pid_t> fork_exec(ForkPlan& plan, int start_limit_ms) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{os_error(errno)};
  UniqueFd report_read(report[0]), report_write(report[1]);
  plan.report = report_write.get();
  plan.max_fd = exec_steps::max_descriptor();

  // No handler of ours may run in the child before the defaults are back.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent = ::getpid();
  // _Fork runs no fork handlers: no library code of ours runs in the child before exec.
  pid_t pid = ::_Fork();
  if (pid == 0) exec_steps::fork_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error{os_error(fork_errno)};
  report_write.reset();
  return await_start(std::move(report_read), pid, start_limit_ms);
}

// The run supervisor's path, found once: in the folders of the program's run path, where the
// program's companions are (beside the installed program, the build's program folder).
const std::string& supervisor_path() {
  static const auto* path = [] {
    auto* found = new std::string;
    for (const auto& folder : run_path_folders()) {
      std::string candidate = folder + "/" + supervisor::kFile;
      if (::access(candidate.c_str(), X_OK) == 0) {
        *found = std::move(candidate);
        break;
      }
    }
    return found;
  }();
  return *path;
}

// The child by posix_spawn: its pid.
Result<pid_t> spawn_posix(const Options& options, const Stdio (&modes)[3], const UniqueFd (&child_end)[3], char** argv,
                          char** env) {
  SpawnSetup setup;
  if (int err = setup.init()) return Error{os_error(err)};

  auto check = [](int err) -> Status {
    if (err) return Error{os_error(err)};
    return {};
  };
  if (options.cwd_fd >= 0) {
    if (auto s = check(posix_spawn_file_actions_addfchdir_np(&setup.actions, options.cwd_fd)); !s) return Error{s.error()};
  } else if (options.cwd) {
    if (auto s = check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str())); !s) return Error{s.error()};
  }
  const int from[3] = {child_end[0].get(), child_end[1].get(), child_end[2].get()};
  if (int err = setup.add_stdio(modes, from)) return Error{os_error(err)};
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

// The paths the program's name stands for, in the program's own search-path order (as for
// posix_spawnp).
std::vector<std::string> candidate_paths(const std::string& program) {
  std::vector<std::string> paths;
  if (program.find('/') != std::string::npos) {
    paths.push_back(program);
  } else if (!program.empty()) {
    const char* search = ::getenv("PATH");
    std::string_view dirs = search ? search : "/bin:/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
      size_t colon = std::min(dirs.find(':', at), dirs.size());
      std::string_view dir = dirs.substr(at, colon - at);
      paths.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
      at = colon + 1;
    }
  }
  return paths;
}

int start_limit_ms(const Options& options) {
  if (!options.start_limit) return -1;
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(options.start_limit->count(), 0, INT_MAX));
}

// The child by fork and exec, for what posix_spawn cannot set: its pid.
Result<pid_t> spawn_forked(const Options& options, const Stdio (&modes)[3], const UniqueFd (&child_end)[3],
                           char** argv, char** env) {
  ForkPlan plan;
  const std::vector<std::string> paths = candidate_paths(options.program);
  std::vector<const char*> candidates;
  for (const auto& p : paths) candidates.push_back(p.c_str());
  plan.candidates = candidates.data();
  plan.candidate_count = static_cast<int>(candidates.size());
  plan.argv = argv;
  plan.envp = env;
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.cwd_fd = options.cwd_fd;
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
  plan.landlock_ruleset = options.landlock_ruleset;
  return fork_exec(plan, start_limit_ms(options));
}

// A run supervisor started ahead of its run, waiting on its channel: the spawner's (under its
// lock) until a caller takes it.
struct Spare {
  pid_t pid = -1;
  UniqueFd channel;
};

// Ends a supervisor that will get no run, and reaps it.
void discard(Spare& spare) {
  (void)::kill(spare.pid, SIGKILL);
  while (::waitpid(spare.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  spare = {};
}

// Starts a run supervisor: by posix_spawn, which copies nothing of the program, in a group of its
// own, with every signal at its default and blocked (it takes the ones it acts on by
// sigwaitinfo, and its run starts with them unblocked).
Result<Spare> start_spare() {
  const std::string& helper = supervisor_path();
  if (helper.empty()) return Error{fmt::format("cannot find {} beside the program", supervisor::kFile)};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Error{os_error(errno)};
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // Lifted above its fixed number, so that placing it is never a no-op that keeps close-on-exec.
  UniqueFd lifted(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
  if (!lifted) return Error{os_error(errno)};

  SpawnSetup setup;
  int err = setup.init();
  const Stdio null[3] = {Stdio::Null, Stdio::Null, Stdio::Null};
  const int none[3] = {-1, -1, -1};
  if (err == 0) err = setup.add_stdio(null, none);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, lifted.get(), supervisor::kChannelFd);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, supervisor::kChannelFd + 1);
  sigset_t all;
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &all);
  if (err == 0) err = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (err == 0)
    err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (err != 0) return Error{os_error(err)};
  std::string tag = std::string(supervisor::kTag) + std::string(build::package_version);
  std::string parent = std::to_string(::getpid());
  std::string name = supervisor::kFile;
  char* args[] = {name.data(), tag.data(), parent.data(), nullptr};
  // No environment: its run's comes with the run, and the program's may be changing on another
  // thread meanwhile.
  char* no_env[] = {nullptr};
  pid_t pid = -1;
  if (int e = posix_spawn(&pid, helper.c_str(), &setup.actions, &setup.attr, args, no_env)) return Error{os_error(e)};
  return Spare{pid, std::move(ours)};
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
  // The next run's supervisor, started ahead; and whether one is wanted once the queue is empty.
  std::optional<Spare> spare;
  bool refill = false;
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
    s.changed.wait(guard, [&] { return !s.jobs.empty() || (s.refill && !s.spare); });
    if (s.jobs.empty()) {
      s.refill = false;
      guard.unlock();
      auto started = start_spare();
      guard.lock();
      if (started) s.spare = std::move(*started);
      continue;
    }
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

// Sends the run to `spare`: the header with the run's descriptors, then its strings. False when
// the supervisor has gone.
Result<bool> send_run(const Spare& spare, const supervisor::Request& request, const std::vector<int>& fds,
                      const std::string& body) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * supervisor::kSlots)] = {};
  iovec io{const_cast<supervisor::Request*>(&request), sizeof request};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  while ((n = ::sendmsg(spare.channel.get(), &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
  if (n < 0) return Error{os_error(errno)};
  // A stream socket takes a header this small whole.
  if (n != static_cast<ssize_t>(sizeof request)) return Error{"the run supervisor took part of its request"};
  for (std::string_view rest = body; !rest.empty();) {
    n = ::send(spare.channel.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
    if (n < 0) return Error{os_error(errno)};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The run supervisor the spawner started ahead, or (none waiting) one it starts now.
Result<Spare> take_spare() {
  auto& s = SPAWNER();
  {
    std::lock_guard guard(s.lock);
    if (s.spare) {
      Spare spare = std::move(*s.spare);
      s.spare.reset();
      return spare;
    }
  }
  Result<Spare> fresh = Error{std::string("not started")};
  if (!on_spawner([&] { fresh = start_spare(); }))
    return Error{fmt::format("cannot start {}: the system refused a thread", supervisor::kFile)};
  return fresh;
}

// Has the spawner start the next run's supervisor once it is idle (after this run's start, which
// it would only slow down).
void want_spare() {
  auto& s = SPAWNER();
  std::lock_guard guard(s.lock);
  s.refill = true;
  s.changed.notify_all();
}

// The child under its run supervisor, handed to a supervisor started ahead (a fresh one once more
// if that one has gone): the supervisor's pid.
Result<pid_t> spawn_supervised(const Options& options, const Stdio (&modes)[3], const UniqueFd (&child_end)[3],
                               char** argv, char** env) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{os_error(errno)};
  UniqueFd report_read(report[0]), report_write(report[1]);

  supervisor::Request request;
  std::vector<int> fds;
  auto pass = [&](supervisor::Slot slot, int fd) {
    if (fd < 0) return;
    request.slot[slot] = static_cast<std::int32_t>(fds.size());
    fds.push_back(fd);
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) pass(static_cast<supervisor::Slot>(i), child_end[i].get());
    if (modes[i] == Stdio::Inherit) pass(static_cast<supervisor::Slot>(i), i);
  }
  pass(supervisor::kReport, report_write.get());
  pass(supervisor::kFolder, options.cwd_fd);
  pass(supervisor::kRuleset, options.landlock_ruleset);
  if (options.new_process_group) request.flags |= supervisor::kNewGroup;
  if (options.no_new_privs || options.landlock_ruleset >= 0) request.flags |= supervisor::kNoNewPrivs;
  if (options.cwd_fd < 0 && options.cwd) request.flags |= supervisor::kFolderByName;

  std::string body = options.cwd_fd < 0 && options.cwd ? *options.cwd : std::string();
  body += '\0';
  auto add = [&](const char* s) {
    body += s;
    body += '\0';
  };
  for (const auto& p : candidate_paths(options.program)) {
    add(p.c_str());
    ++request.candidates;
  }
  for (char** a = argv; *a != nullptr; ++a, ++request.args) add(*a);
  for (char** e = env; e != nullptr && *e != nullptr; ++e, ++request.env) add(*e);
  if (body.size() > supervisor::kMaxBody) return Error{os_error(E2BIG)};
  request.body_size = static_cast<std::uint32_t>(body.size());

  const int limit = start_limit_ms(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (int attempt = 0;; ++attempt) {
    auto taken = take_spare();
    if (!taken) return Error{taken.error()};
    Spare spare = std::move(*taken);
    // Its greeting: ready, of another build, or gone.
    int greeting = 0;
    const auto read = read_int_before(spare.channel.get(), greeting, limit, deadline);
    if (!read) {
      discard(spare);
      return Error{"child did not start within its time limit"};
    }
    const ssize_t n = *read;
    Result<bool> sent = false;
    if (n == static_cast<ssize_t>(sizeof greeting) && greeting == 0) sent = send_run(spare, request, fds, body);
    if (sent && *sent) {
      report_write.reset();
      return await_start(std::move(report_read), spare.pid, limit, true);
    }
    discard(spare);
    if (!sent) return Error{sent.error()};
    if (n == static_cast<ssize_t>(sizeof greeting) && greeting == supervisor::kOtherBuild)
      return Error{fmt::format("{} belongs to another build of the program", supervisor::kFile)};
    if (n == static_cast<ssize_t>(sizeof greeting) && greeting != 0) return Error{os_error(greeting)};
    // It ended while it waited: a fresh one, once.
    if (attempt > 0) return Error{fmt::format("{} ended before its run", supervisor::kFile)};
  }
}

}  // namespace

std::vector<std::string> run_path_folders() {
  // The run path as the program's dynamic section holds it (the loader's own search list mixes in
  // LD_LIBRARY_PATH and the system's folders without saying which is which).
  struct Found {
    std::string path;
    bool done = false;
  } found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* out = static_cast<Found*>(data);
        if (out->done) return 1;
        out->done = true;  // the first object is the program itself
        const ElfW(Dyn)* dyn = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        if (dyn == nullptr) return 1;
        ElfW(Addr) strtab = 0;
        long runpath = -1, rpath = -1;
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
          if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
          if (d->d_tag == DT_RUNPATH) runpath = static_cast<long>(d->d_un.d_val);
          if (d->d_tag == DT_RPATH) rpath = static_cast<long>(d->d_un.d_val);
        }
        const long at = runpath >= 0 ? runpath : rpath;
        if (strtab == 0 || at < 0) return 1;
        // The loader relocates the section's addresses in place where it can.
        if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
        out->path = reinterpret_cast<const char*>(strtab) + at;
        return 1;
      },
      &found);
  std::string origin;
  if (char* exe = ::realpath("/proc/self/exe", nullptr)) {
    origin = exe;
    std::free(exe);
    origin.erase(std::min(origin.rfind('/'), origin.size()));
  }
  std::vector<std::string> out;
  std::string_view list = found.path;
  for (size_t at = 0; at <= list.size() && !list.empty();) {
    size_t colon = std::min(list.find(':', at), list.size());
    std::string folder(list.substr(at, colon - at));
    at = colon + 1;
    for (std::string_view name : {"${ORIGIN}", "$ORIGIN"})
      for (size_t pos; (pos = folder.find(name)) != std::string::npos;) folder.replace(pos, name.size(), origin);
    if (!folder.empty() && folder.front() == '/') out.push_back(std::move(folder));
  }
  return out;
}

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
  // A supervised run is handed over here, to a supervisor the spawner started. Without the
  // spawner thread a child gets no parent-death signal: one that needs no fork of its own is
  // spawned as before, the others forked here.
  if (options.supervised)
    started = spawn_supervised(options, modes, child_end, argv.data(), env);
  else if (!on_spawner(fork_it)) {
    if (options.no_new_privs || options.landlock_ruleset >= 0)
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
  // The run is over: the next one's supervisor can start without slowing this one.
  if (supervised_) want_spare();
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
