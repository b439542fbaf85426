#include "relay_run.hpp"

#include "child_process.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "workspace.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ombrix::relay_run {

namespace cp = child_process;

namespace {

// The children of the commands running now; each is removed before it is reaped.
struct Running {
  std::mutex lock;
  std::set<cp::Child*> children;
};
Running& RUNNING_COMMANDS() {
  static auto* r = new Running;
  return *r;
}

struct RunningEntry {
  explicit RunningEntry(cp::Child* child) : child_(child) {
    std::lock_guard guard(RUNNING_COMMANDS().lock);
    RUNNING_COMMANDS().children.insert(child_);
  }
  ~RunningEntry() {
    std::lock_guard guard(RUNNING_COMMANDS().lock);
    RUNNING_COMMANDS().children.erase(child_);
  }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  cp::Child* child_;
};

}  // namespace

void kill_running() {
  std::lock_guard guard(RUNNING_COMMANDS().lock);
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

Result<nlohmann::json> execute(std::string_view command, const std::string& cwd, std::chrono::milliseconds limit,
                               const Timing& timing, Privileges privileges) {
  cp::Options options;
  options.program = "sh";
  options.args = {"-c", std::string(command)};
  options.cwd = cwd;
  options.stdin_mode = cp::Stdio::Null;
  options.new_process_group = true;
  options.no_new_privs = privileges == Privileges::NoNewPrivs;
  auto spawned = cp::Child::spawn(options);
  if (!spawned) return Error{fmt::format("không chạy được lệnh: {}", spawned.error())};
  cp::Child& child = **spawned;
  std::optional<RunningEntry> running(std::in_place, &child);

  auto out = cp::Capture::start(child.take_stdout(), kOutputCap, kReadChunk);
  auto err = cp::Capture::start(child.take_stderr(), kOutputCap, kReadChunk);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::optional<int> exit_code;
  bool timed_out = false;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      (void)child.kill_group(SIGKILL);
      return Error{fmt::format("lỗi chờ tiến trình: {}", polled.error())};
    }
    if (*polled) {
      // The shell has ended but is not reaped yet, so its group id is still ours to kill:
      // whatever it left running (background jobs) goes with it.
      exit_code = (*polled)->code;
      (void)child.kill_group(SIGKILL);
      running.reset();
      (void)child.wait();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.kill_group(SIGKILL);
      running.reset();
      (void)child.wait();
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(timing.poll);
  }

  auto out_got = out.wait_for(timing.reader_wait).value_or(cp::Captured{});
  auto err_got = err.wait_for(timing.reader_wait).value_or(cp::Captured{});

  nlohmann::json record = nlohmann::json::object();
  record["cwd"] = text::lossy_utf8(cwd);
  record["exit_code"] = exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr);
  record["stderr"] = text::lossy_utf8(err_got.bytes);
  record["stderr_truncated"] = err_got.truncated;
  record["stdout"] = text::lossy_utf8(out_got.bytes);
  record["stdout_truncated"] = out_got.truncated;
  record["timed_out"] = timed_out;
  return record;
}

Result<nlohmann::json> run(std::string_view args, const Timing& timing, Privileges privileges) {
  auto params = read_params(args);
  if (!params) return Error{fmt::format("tham số không hợp lệ: {}", params.error())};
  std::string command(text::trim(params->command));
  if (command.empty()) return Error{"thiếu lệnh cần chạy"};
  auto cwd = resolve_cwd(args);
  if (!cwd) return Error{"chưa có thư mục để chạy: hãy đặt thư mục làm việc hoặc chỉ định cwd"};
  struct stat st;
  // A NUL byte would cut the path short and name another folder.
  if (cwd->find('\0') != std::string::npos)
    return Error{fmt::format("không mở được thư mục chạy \"{}\": {}", text::lossy_utf8(*cwd), os_error(EINVAL))};
  if (::stat(cwd->c_str(), &st) != 0)
    return Error{fmt::format("không mở được thư mục chạy \"{}\": {}", text::lossy_utf8(*cwd), os_error(errno))};
  if (!S_ISDIR(st.st_mode)) return Error{"cwd không phải là thư mục"};
  return execute(command, *cwd, time_limit(params->timeout_secs), timing, privileges);
}

}  // namespace ombrix::relay_run
