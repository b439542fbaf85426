#include "relay_run.hpp"

#include "child_process.hpp"
#include "sandbox.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "workspace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace ombrix::relay_run {

namespace cp = child_process;

namespace {

// The children of the commands running now; each is removed before it is reaped. A command is
// started and entered under the lock, so kill_running either sees it or comes before it; once
// closed (the program is ending) no command starts.
struct Running {
  std::mutex lock;
  std::set<cp::Child*> children;
  bool closed = false;
};
Running& RUNNING_COMMANDS() {
  static auto* r = new Running;
  return *r;
}

// A started command, entered in the registry until it is dropped.
class RunningEntry {
 public:
  static Result<std::unique_ptr<cp::Child>> start(const cp::Options& options) {
    auto& running = RUNNING_COMMANDS();
    std::lock_guard guard(running.lock);
    if (running.closed) return Error{std::string(kQuittingText)};
    auto child = cp::Child::spawn(options);
    if (child) running.children.insert(child->get());
    return child;
  }
  explicit RunningEntry(cp::Child* child) : child_(child) {}
  ~RunningEntry() {
    std::lock_guard guard(RUNNING_COMMANDS().lock);
    RUNNING_COMMANDS().children.erase(child_);
  }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;

 private:
  cp::Child* child_;
};

}  // namespace

void kill_running() {
  std::lock_guard guard(RUNNING_COMMANDS().lock);
  for (cp::Child* child : RUNNING_COMMANDS().children) (void)child->kill_group(SIGKILL);
}

void end_for_quit() {
  std::lock_guard guard(RUNNING_COMMANDS().lock);
  RUNNING_COMMANDS().closed = true;
  for (cp::Child* child : RUNNING_COMMANDS().children) (void)child->kill_group(SIGKILL);
}

Result<Params> read_params(std::string_view args) {
  auto record = tool_args::Record::parse(args, "struct Params");
  if (!record) return Error{record.error()};
  auto command = record->string("command");
  if (!command) return Error{command.error()};
  auto timeout = record->u64("timeout_secs");
  if (!timeout) return Error{timeout.error()};
  return Params{std::move(*command), *timeout};
}

std::chrono::seconds time_limit(std::uint64_t timeout_secs) {
  if (timeout_secs == 0) return std::chrono::seconds(120);
  return std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 600));
}

std::optional<std::string> resolve_cwd(std::string_view args) {
  try {
    auto value = nlohmann::json::parse(args);
    if (value.is_object()) {
      auto it = value.find("cwd");
      if (it != value.end() && it->is_string()) {
        const auto& cwd = it->get_ref<const std::string&>();
        auto trimmed = text::trim(cwd);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  return workspace::get();
}

namespace {

// One output pipe of the command and what has been kept of it.
struct Pipe {
  cp::UniqueFd fd;
  cp::Captured kept;

  bool open() const { return fd.valid(); }

  // One read of at most `max` bytes; what is past the cap is read and dropped. The pipe closes at
  // its end or on a read error, keeping what it has. How many bytes were read.
  std::size_t read_some(std::size_t max) {
    char buf[kReadChunk];
    ssize_t n;
    do {
      n = ::read(fd.get(), buf, std::min(max, sizeof buf));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      fd.reset();
      return 0;
    }
    std::size_t got = static_cast<std::size_t>(n);
    std::size_t keep = kept.bytes.size() < kOutputCap ? std::min(got, kOutputCap - kept.bytes.size()) : 0;
    kept.bytes.append(buf, keep);
    if (keep < got) kept.truncated = true;
    return got;
  }

  // Takes what the pipe holds now (what was written before the shell ended), then closes it: a
  // process that keeps the pipe open writes into nothing.
  void drain_and_close() {
    if (!open()) return;
    int pending = 0;
    if (::ioctl(fd.get(), FIONREAD, &pending) != 0) pending = 0;
    for (std::size_t left = static_cast<std::size_t>(std::max(pending, 0)); left > 0 && open();) {
      std::size_t got = read_some(left);
      left -= std::min(left, got);
    }
    fd.reset();
  }
};

}  // namespace

Result<nlohmann::json> execute(std::string_view command, const std::string& cwd, std::chrono::milliseconds limit,
                               Privileges privileges, int cwd_fd) {
  // The folder is opened once here (or was, by the caller) and the child changes into that
  // descriptor: its name is not looked up again.
  cp::UniqueFd opened;
  if (cwd_fd < 0) {
    if (cwd.find('\0') != std::string::npos) return Error{fmt::format("không chạy được lệnh: {}", os_error(EINVAL))};
    opened.reset(::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return Error{fmt::format("không chạy được lệnh: {}", os_error(errno))};
    cwd_fd = opened.get();
  }
  cp::Options options;
  // By its absolute path: a folder early on the search path must not pick the shell.
  options.program = "/bin/sh";
  options.args = {"-c", std::string(command)};
  options.cwd_fd = cwd_fd;
  options.start_limit = limit;
  options.stdin_mode = cp::Stdio::Null;
  options.new_process_group = true;
  // What leaves the group (setsid, a double fork) comes back to the run's supervisor and ends
  // with the run, also when the program is killed.
  options.supervised = true;
  options.no_new_privs = privileges == Privileges::NoNewPrivs;
  // A command run without a card is confined by the kernel too; it never runs unconfined.
  cp::UniqueFd ruleset;
  if (privileges == Privileges::NoNewPrivs) {
    auto built = sandbox::ruleset_for(cwd, workspace::get(), cwd_fd);
    if (!built) return Error{fmt::format("không chạy được lệnh: {}", built.error())};
    ruleset = std::move(*built);
    options.landlock_ruleset = ruleset.get();
  }
  auto spawned = RunningEntry::start(options);
  if (!spawned) return Error{fmt::format("không chạy được lệnh: {}", spawned.error())};
  cp::Child& child = **spawned;
  std::optional<RunningEntry> running(std::in_place, &child);

  Pipe out{child.take_stdout(), {}};
  Pipe err{child.take_stderr(), {}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Without a descriptor for the shell's exit the loop looks at it in short slices.
  const int exit_fd = child.exit_fd();
  constexpr std::chrono::milliseconds kSlice{50};

  std::optional<int> exit_code;
  bool timed_out = false;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      (void)child.kill_group(SIGKILL);
      return Error{fmt::format("lỗi chờ tiến trình: {}", polled.error())};
    }
    if (*polled) {
      exit_code = (*polled)->code;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (exit_fd < 0) left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(kSlice));
    pollfd fds[3] = {{exit_fd, POLLIN, 0}, {out.fd.get(), POLLIN, 0}, {err.fd.get(), POLLIN, 0}};
    int rc = ::poll(fds, 3, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      (void)child.kill_group(SIGKILL);
      return Error{fmt::format("lỗi chờ tiến trình: {}", os_error(errno))};
    }
    // Readable or hung up: a read tells which (a hung-up pipe reads its end and closes).
    if (fds[1].revents) out.read_some(kReadChunk);
    if (fds[2].revents) err.read_some(kReadChunk);
  }

  if (timed_out) {
    // What was written before the kill stays in the pipes; the wait makes sure the shell has
    // written its last.
    (void)child.kill_group(SIGKILL);
    (void)child.wait();
    out.drain_and_close();
    err.drain_and_close();
  } else {
    // The shell has ended and its supervisor with it, after ending what the shell left running
    // (background jobs, in its group or not); the output up to now is taken.
    out.drain_and_close();
    err.drain_and_close();
    (void)child.kill_group(SIGKILL);
  }
  running.reset();
  (void)child.wait();

  nlohmann::json record = nlohmann::json::object();
  record["cwd"] = text::lossy_utf8(cwd);
  record["exit_code"] = exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr);
  record["stderr"] = text::lossy_utf8(err.kept.bytes);
  record["stderr_truncated"] = err.kept.truncated;
  record["stdout"] = text::lossy_utf8(out.kept.bytes);
  record["stdout_truncated"] = out.kept.truncated;
  record["timed_out"] = timed_out;
  return record;
}

Result<nlohmann::json> run(std::string_view args, Privileges privileges,
                           const std::optional<fileio::Identity>& confirmed) {
  auto params = read_params(args);
  if (!params) return Error{fmt::format("tham số không hợp lệ: {}", params.error())};
  std::string command(text::trim(params->command));
  if (command.empty()) return Error{"thiếu lệnh cần chạy"};
  auto cwd = resolve_cwd(args);
  if (!cwd) return Error{"chưa có thư mục để chạy: hãy đặt thư mục làm việc hoặc chỉ định cwd"};
  auto cannot_open = [&](int err) {
    return Error{fmt::format("không mở được thư mục chạy \"{}\": {}", text::lossy_utf8(*cwd), os_error(err))};
  };
  // A NUL byte would cut the path short and name another folder.
  if (cwd->find('\0') != std::string::npos) return cannot_open(EINVAL);
  // Looked up once: the descriptor is checked against what the user confirmed, and the command
  // runs in that descriptor's folder.
  cp::UniqueFd folder(::open(cwd->c_str(), O_PATH | O_CLOEXEC));
  if (!folder) {
    const int err = errno;
    if (confirmed && confirmed->exists) return Error{std::string(kFolderChanged)};
    return cannot_open(err);
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) return cannot_open(errno);
  if (confirmed && !confirmed->same_as(st)) return Error{std::string(kFolderChanged)};
  if (!S_ISDIR(st.st_mode)) return Error{"cwd không phải là thư mục"};
  return execute(command, *cwd, time_limit(params->timeout_secs), privileges, folder.get());
}

}  // namespace ombrix::relay_run
