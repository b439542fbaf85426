#pragma once

// The computer-use driver: one `cua-driver` child shared by the whole program, spoken to in
// line-delimited JSON-RPC over its standard input and output, and the readiness check built on it.
//
// Threads and locks:
// - The session slot's mutex (session_lock) serialises every exchange with the driver. A caller
//   holds it from ensure_session to the end of its tool call and empties the slot after any
//   error, which ends and reaps the driver. Callers: the relay thread (directives, readiness on
//   connection) and the status-bar menu's readiness thread.
// - Each session has one detached output reader thread. It owns the read end of the child's
//   output and fills the session's line channel; the channel's mutex is taken last and only for
//   a moment. The session owns the child, the write end of its input and the wake pipe.
// - Dropping a session (always under the slot's lock) kills the child, reaps it and closes the
//   wake pipe: the reader ends even while a process the driver started keeps the output open.
// - Every driver runs in a process group of its own. The registry of live drivers (its own lock,
//   taken last and only for a moment, also under the slot's lock) lets end_for_quit kill the
//   driver without the slot's lock, so a caller waiting on a driver that stopped reading gets its
//   answer ("mất kết nối") at once; once closed no driver starts again.
// - The output reader also ends when the driver itself exits (its pidfd), even while a process
//   of the driver's keeps the output open.
// - The slot and the registry are leaked statics: a child is never destroyed at exit.

#include "child_process.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::relay_computeruse {

inline constexpr std::string_view kInstallHint =
    "Chưa tìm thấy cua-driver. Hãy cài trình điều khiển bằng lệnh `toskel computer-use install` (hỗ trợ macOS, "
    "Windows và Linux). Trên macOS, sau khi cài phải cấp quyền Trợ năng (Accessibility) và Ghi màn hình (Screen "
    "Recording) cho ứng dụng trong System Settings › Privacy & Security. Nếu đã cài sẵn ở nơi khác, đặt biến môi "
    "trường OMBRIX_CUA_DRIVER_PATH trỏ tới file cua-driver.";
inline constexpr const char* kPathVariable = "OMBRIX_CUA_DRIVER_PATH";
inline constexpr std::string_view kTimeoutText = "cua-driver phản hồi quá lâu (hết thời gian chờ)";
inline constexpr std::string_view kDisconnectedText = "mất kết nối với cua-driver (tiến trình đã dừng)";

// How long the handshake and a tool call may take; tests shorten them.
struct Limits {
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds call{30000};
};
const Limits& limits();
void override_limits_for_tests(const Limits& limits);

// "cua-driver" (then "cua-driver.exe") in the program's folder (install_layout::program_folder),
// else the file that
// OMBRIX_CUA_DRIVER_PATH names. A bare name from the variable is made absolute against the
// working folder, where it was found, so that starting it never searches PATH.
std::optional<std::string> driver_path();

// One running driver child.
class DriverSession {
 public:
  // Starts the driver at `path` with the argument "mcp" and the driver's environment, and its
  // output reader. No handshake.
  static Result<std::unique_ptr<DriverSession>> start(const std::string& path);
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Writes the line and a line feed to the driver, within `limit`.
  Status write_line(std::string_view line, std::chrono::milliseconds limit);
  // Writes the request line and waits for the answer with id `id`; writing and waiting share
  // one deadline. The answer's result value, or an error text.
  Result<nlohmann::json> request(std::string_view line, std::uint64_t id, std::chrono::milliseconds limit);
  // Calls a driver tool with the next request id.
  Result<nlohmann::json> call_tool(std::string_view name, const nlohmann::json& arguments,
                                   std::chrono::milliseconds limit);

  // False once the child has ended or its state cannot be read.
  bool running();
  pid_t pid() const { return child_->pid(); }
  std::uint64_t last_id() const { return last_id_; }
  void set_last_id(std::uint64_t id) { last_id_ = id; }

 private:
  struct Channel;
  DriverSession() = default;
  Status write_before(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<child_process::Child> child_;
  child_process::UniqueFd input_;
  // Closing it wakes the output reader for good.
  child_process::UniqueFd wake_;
  std::shared_ptr<Channel> channel_;
  std::uint64_t last_id_ = 0;
};

// The process-wide session slot, locked. Dropping the guard releases the lock.
class SessionGuard {
 public:
  std::unique_ptr<DriverSession>& slot() { return *slot_; }
  // Ends the session in the slot, if any.
  void clear() { slot_->reset(); }

 private:
  friend SessionGuard session_lock();
  SessionGuard(std::unique_lock<std::mutex> lock, std::unique_ptr<DriverSession>* slot)
      : lock_(std::move(lock)), slot_(slot) {}
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<DriverSession>* slot_;
};

SessionGuard session_lock();

// The program is ending: kills every driver's group, lets no driver start again and empties the
// slot (after whoever holds it has had its answer). Any thread but the main one.
void end_for_quit();

// The live session in the slot; starts the driver and shakes hands when the slot is empty or its
// child has ended. On failure the slot keeps what it held.
Result<DriverSession*> ensure_session(SessionGuard& guard);

// An answer object's result value, or its error text.
Result<nlohmann::json> result_from_value(const nlohmann::json& answer);

// What one line of the driver's output is to a request waiting for answer `id`: nothing (a
// broken line, a notification, another request's answer), a ping whose answer is `reply`, or
// this request's `outcome`. DriverSession::request reads every line through it; it is public so
// that it can be tested and fuzzed without a driver.
struct LineMeaning {
  std::optional<std::string> reply;
  std::optional<Result<nlohmann::json>> outcome;
};
LineMeaning read_answer_line(std::string_view line, std::uint64_t id);

// The driver tool and its arguments for a directive's raw "args" text.
struct ToolCall {
  std::string tool;
  nlohmann::json arguments;
};
Result<ToolCall> resolve_call(std::string_view args);

// The exact lines of the protocol.
std::string handshake_line();
std::string initialized_line();
std::string tool_call_line(std::uint64_t id, std::string_view name, const nlohmann::json& arguments);

// ---- readiness -------------------------------------------------------------------------------

// What the driver's "check_permissions" reports.
struct PermissionReport {
  bool accessibility = false;
  bool screen_recording = false;
  std::optional<bool> screen_recording_capturable;
  std::optional<std::string> attribution;
};

// {"installed", "path", "install_hint"}.
nlohmann::json doctor();
nlohmann::json not_installed_status(nlohmann::json doctor);
nlohmann::json readiness_error(nlohmann::json doctor, std::string_view error);
// Reads a "check_permissions" result (its "structuredContent" when present).
PermissionReport read_report(const nlohmann::json& result);
Result<PermissionReport> ensure_and_check(SessionGuard& guard);
nlohmann::json permissions_status(nlohmann::json doctor, const PermissionReport& report);

// The readiness record. Never fails; blocks while it talks to the driver, under the session
// lock, restarting the driver once when it reports the host's permissions missing.
nlohmann::json readiness();

}  // namespace ombrix::relay_computeruse
