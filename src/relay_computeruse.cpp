#include "relay_computeruse.hpp"

#include "guarded.hpp"
#include "install_layout.hpp"
#include "jsonrec.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

namespace ombrix::relay_computeruse {
namespace {

using json = nlohmann::json;
namespace cp = child_process;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Limits& limits_storage() {
  static auto* l = new Limits;
  return *l;
}

// Holds a child: never destroyed at exit.
Guarded<std::unique_ptr<DriverSession>>& slot() {
  static auto& s = *new Guarded<std::unique_ptr<DriverSession>>;
  return s;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The drivers started and not yet ended, reachable without the slot's lock so that the program's
// end can kill one whose caller waits on it. Once closed, no driver starts again. Never destroyed.
struct LiveDrivers {
  std::mutex lock;
  std::vector<std::shared_ptr<cp::Child>> children;
  bool closed = false;
};
LiveDrivers& live_drivers() {
  static auto* d = new LiveDrivers;
  return *d;
}

void forget_driver(const std::shared_ptr<cp::Child>& child) {
  auto& d = live_drivers();
  std::lock_guard g(d.lock);
  std::erase(d.children, child);
}

}  // namespace

struct DriverSession::Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;         // the reader has stopped
  bool receiver_gone = false;  // the session has been dropped
};

const Limits& limits() { return limits_storage(); }
void override_limits_for_tests(const Limits& l) { limits_storage() = l; }

std::optional<std::string> driver_path() {
  std::error_code ec;
  // The install folder the program started from, which stays even when an update has replaced
  // the executable.
  if (auto folder = install_layout::program_folder()) {
    for (const char* name : {"cua-driver", "cua-driver.exe"}) {
      fs::path candidate = fs::path(*folder) / name;
      if (is_file(candidate)) return candidate.string();
    }
  }
  const char* named = std::getenv(kPathVariable);
  if (!named || !*named) return std::nullopt;
  std::string path(named);
  if (!is_file(path)) return std::nullopt;
  // A bare name would be searched on PATH when started; the file found is this one.
  if (path.find('/') == std::string::npos) {
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    return absolute.string();
  }
  return path;
}

std::string handshake_line() {
  json line = {{"id", 1},
               {"jsonrpc", "2.0"},
               {"method", "initialize"},
               {"params",
                {{"capabilities", json::object()},
                 {"clientInfo", {{"name", "ombrix-desktop"}, {"version", build::driver_client_version}}},
                 {"protocolVersion", "2024-11-05"}}}};
  return dump(line);
}

std::string initialized_line() { return dump(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); }

std::string tool_call_line(std::uint64_t id, std::string_view name, const json& arguments) {
  json line = {{"id", id},
               {"jsonrpc", "2.0"},
               {"method", "tools/call"},
               {"params", {{"arguments", arguments}, {"name", name}}}};
  return dump(line);
}

Result<std::unique_ptr<DriverSession>> DriverSession::start(const std::string& path) {
  cp::Options options{
      .program = path,
      .args = {"mcp"},
      .env = {{"CUA_DRIVER_EMBEDDED", "1"}, {"CUA_DRIVER_HOST_BUNDLE_ID", std::string(build::driver_host_bundle_id)}},
      .stdin_mode = cp::Stdio::Pipe,
      .stdout_mode = cp::Stdio::Pipe,
      .stderr_mode = cp::Stdio::Inherit,
      // Its own group, so that ending the session also ends what the driver started.
      .new_process_group = true,
  };
  // Never searched on PATH: a path without "/" names a file in the working folder.
  if (options.program.find('/') == std::string::npos) options.program = "./" + options.program;
  std::unique_ptr<DriverSession> session(new DriverSession());
  {
    // Started and registered under one lock, so the program's end cannot miss a driver.
    auto& live = live_drivers();
    std::lock_guard g(live.lock);
    if (live.closed) return Error{std::string(kDisconnectedText)};
    auto child = cp::Child::spawn(options);
    if (!child) return Error{fmt::format("không khởi động được cua-driver: {}", child.error())};
    session->child_ = std::shared_ptr<cp::Child>(std::move(*child));
    live.children.push_back(session->child_);
  }
  session->input_ = session->child_->take_stdin();
  if (!session->input_) return Error{"không mở được stdin của cua-driver"};
  cp::UniqueFd output = session->child_->take_stdout();
  if (!output) return Error{"không mở được stdout của cua-driver"};

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Error{fmt::format("không khởi động được cua-driver: {}", os_error(errno))};
  auto wake_read = std::make_shared<cp::UniqueFd>(wake[0]);
  session->wake_ = cp::UniqueFd(wake[1]);
  session->channel_ = std::make_shared<Channel>();

  // The reader's own copy of the exit descriptor: the session may close its own while the
  // detached reader still waits on it.
  auto exit_fd = std::make_shared<cp::UniqueFd>(
      session->child_->exit_fd() >= 0 ? ::fcntl(session->child_->exit_fd(), F_DUPFD_CLOEXEC, 0) : -1);
  auto reader = std::make_shared<cp::LineReader>(std::move(output), 64 * 1024 * 1024, 8192);
  reader->stop_on(wake_read->get());
  // A driver that ends while a process of its own keeps its output open is lost at once.
  if (exit_fd->valid()) {
    reader->end_on_exit(exit_fd->get());
  } else {
    // No exit descriptor on this system: the driver's end is looked at in short slices.
    reader->end_on_exit([child = std::weak_ptr<cp::Child>(session->child_)] {
      auto held = child.lock();
      if (!held) return true;
      auto ended = held->try_wait();
      return !ended || ended->has_value();
    });
  }
  // A refused thread raises ThreadRefused here; the session (and its child) is dropped on the way.
  cp::start_thread("relay_computeruse", [reader, wake_read, exit_fd, channel = session->channel_] {
    for (;;) {
      auto line = reader->next();
      if (!line.ok() || !*line || !text::is_valid_utf8(**line)) break;
      std::lock_guard lock(channel->mutex);
      if (channel->receiver_gone) break;
      channel->lines.push_back(std::move(**line));
      channel->ready.notify_all();
    }
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->ready.notify_all();
  });
  return session;
}

DriverSession::~DriverSession() {
  if (child_) {
    (void)child_->kill_group(SIGKILL);
    (void)child_->wait();
    forget_driver(child_);
  }
  input_.reset();
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->lines.clear();
  }
  wake_.reset();
}

bool DriverSession::running() {
  auto state = child_->try_wait();
  return state.ok() && !*state;
}

Status DriverSession::write_before(std::string_view bytes, Clock::time_point deadline) {
  auto written = cp::write_all_before(input_.get(), bytes, deadline);
  if (!written) return Error{fmt::format("không gửi được yêu cầu tới cua-driver: {}", written.error())};
  if (!*written) return Error{std::string(kTimeoutText)};
  return {};
}

Status DriverSession::write_line(std::string_view line, std::chrono::milliseconds limit) {
  return write_before(std::string(line) + "\n", Clock::now() + limit);
}

Result<json> DriverSession::request(std::string_view line, std::uint64_t id, std::chrono::milliseconds limit) {
  // One deadline for writing and waiting: a driver that stops reading cannot hold us longer.
  const auto deadline = Clock::now() + limit;
  if (auto sent = write_before(std::string(line) + "\n", deadline); !sent) return Error{sent.error()};
  for (;;) {
    std::string received;
    {
      std::unique_lock lock(channel_->mutex);
      channel_->ready.wait_until(lock, deadline, [&] { return !channel_->lines.empty() || channel_->closed; });
      if (channel_->lines.empty()) {
        if (channel_->closed) return Error{std::string(kDisconnectedText)};
        return Error{std::string(kTimeoutText)};
      }
      received = std::move(channel_->lines.front());
      channel_->lines.pop_front();
    }
    LineMeaning meaning = read_answer_line(received, id);
    if (meaning.reply) {
      if (auto sent = write_before(*meaning.reply + "\n", deadline); !sent) return Error{sent.error()};
    }
    if (meaning.outcome) return std::move(*meaning.outcome);
  }
}

Result<json> DriverSession::call_tool(std::string_view name, const json& arguments, std::chrono::milliseconds limit) {
  const std::uint64_t id = ++last_id_;
  return request(tool_call_line(id, name, arguments), id, limit);
}

void end_for_quit() {
  {
    auto& live = live_drivers();
    std::lock_guard g(live.lock);
    live.closed = true;
    for (const auto& child : live.children) (void)child->kill_group(SIGKILL);
  }
  // A caller that was waiting on the driver now sees it gone and lets the slot go; one that does
  // not within the ceiling keeps it (its driver is dead already).
  auto& s = slot();
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(s.lock, std::try_to_lock);
  while (!lock.owns_lock() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.try_lock();
  }
  if (lock.owns_lock()) s.value.reset();
}

SessionGuard session_lock() {
  auto& s = slot();
  return SessionGuard(std::unique_lock(s.lock), &s.value);
}

Result<DriverSession*> ensure_session(SessionGuard& guard) {
  auto& current = guard.slot();
  if (current && current->running()) return current.get();
  auto path = driver_path();
  if (!path) return Error{fmt::format("computer-use chưa sẵn sàng: chưa cài cua-driver. {}", kInstallHint)};
  auto started = DriverSession::start(*path);
  if (!started) return Error{started.error()};
  std::unique_ptr<DriverSession> fresh = std::move(*started);
  // The result of the handshake is not examined: any accepted answer will do.
  if (auto shake = fresh->request(handshake_line(), 1, limits().handshake); !shake) return Error{shake.error()};
  fresh->set_last_id(1);
  if (auto note = fresh->write_line(initialized_line(), limits().handshake); !note) return Error{note.error()};
  current = std::move(fresh);
  return current.get();
}

LineMeaning read_answer_line(std::string_view line, std::uint64_t id) {
  LineMeaning meaning;
  json value = jsonrec::parse_bounded(text::trim(line));
  if (value.is_discarded() || !value.is_object()) return meaning;
  // A line with "method" is the driver's own request or notification, never our answer, even
  // when its id equals ours. A ping must be answered or the driver may give up on us.
  if (auto method = value.find("method"); method != value.end()) {
    auto ping_id = value.find("id");
    if (method->is_string() && *method == "ping" && ping_id != value.end() && !ping_id->is_null())
      meaning.reply = dump(json{{"id", *ping_id}, {"jsonrpc", "2.0"}, {"result", json::object()}});
    return meaning;
  }
  auto answer_id = value.find("id");
  if (answer_id == value.end() || !answer_id->is_number_unsigned() || answer_id->get<std::uint64_t>() != id) return meaning;
  meaning.outcome = result_from_value(value);
  return meaning;
}

Result<json> result_from_value(const json& answer) {
  if (auto error = answer.find("error"); error != answer.end()) {
    const json* message = nullptr;
    if (error->is_object()) {
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) message = &*m;
    }
    return Error{fmt::format("cua-driver báo lỗi: {}",
                             message ? message->get<std::string>() : std::string("lỗi không xác định từ cua-driver"))};
  }
  if (auto result = answer.find("result"); result != answer.end()) return *result;
  return Error{"phản hồi MCP thiếu trường `result`"};
}

Result<ToolCall> resolve_call(std::string_view args) {
  json value;
  try {
    value = json::parse(args);
  } catch (const json::exception& e) {
    return Error{fmt::format("tham số không hợp lệ: {}", e.what())};
  }
  auto action = value.is_object() ? value.find("action") : value.end();
  if (!value.is_object() || action == value.end() || !action->is_string())
    return Error{"thiếu trường `action` cho thao tác điều khiển máy tính"};
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"key", "press_key"}, {"type", "type_text"},   {"drag", "drag"},
      {"click", "click"},   {"scroll", "scroll"},    {"capture", "get_window_state"},
      {"set_value", "set_value"}, {"list_apps", "list_apps"}, {"focus_app", "launch_app"},
  };
  const std::string name = action->get<std::string>();
  for (const auto& [act, tool] : table) {
    if (act != name) continue;
    json arguments = value;
    arguments.erase("action");
    return ToolCall{std::string(tool), std::move(arguments)};
  }
  return Error{fmt::format("thao tác điều khiển máy tính không được hỗ trợ: `{}`", name)};
}

// ---- readiness -------------------------------------------------------------------------------

json doctor() {
  auto path = driver_path();
  return json{{"installed", path.has_value()},
              {"path", path ? json(text::lossy_utf8(*path)) : json(nullptr)},
              {"install_hint", kInstallHint}};
}

json not_installed_status(json record) {
  record["ready"] = false;
  record["message"] = kInstallHint;
  return record;
}

json readiness_error(json record, std::string_view error) {
  record["ready"] = false;
  record["message"] = fmt::format("Chưa thể kiểm tra quyền điều khiển máy tính: {}", error);
  return record;
}

PermissionReport read_report(const json& result) {
  const json* from = &result;
  if (result.is_object()) {
    if (auto structured = result.find("structuredContent"); structured != result.end()) from = &*structured;
  }
  PermissionReport report;
  if (!from->is_object()) return report;
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = from->find(key);
    if (it == from->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  report.accessibility = boolean("accessibility").value_or(false);
  report.screen_recording = boolean("screen_recording").value_or(false);
  report.screen_recording_capturable = boolean("screen_recording_capturable");
  if (auto source = from->find("source"); source != from->end() && source->is_object()) {
    auto attribution = source->find("attribution");
    if (attribution != source->end() && attribution->is_string()) report.attribution = attribution->get<std::string>();
  }
  return report;
}

Result<PermissionReport> ensure_and_check(SessionGuard& guard) {
  auto session = ensure_session(guard);
  if (!session) return Error{session.error()};
  auto result = (*session)->call_tool("check_permissions", json::object(), limits().call);
  if (!result) return Error{result.error()};
  return read_report(*result);
}

namespace {

bool screen_granted(const PermissionReport& r) {
  return r.screen_recording && r.screen_recording_capturable.value_or(true);
}
bool by_host(const PermissionReport& r) { return r.attribution && *r.attribution == "host"; }

}  // namespace

json permissions_status(json record, const PermissionReport& report) {
  record["accessibility"] = report.accessibility;
  record["screen_recording"] = report.screen_recording;
  record["screen_recording_capturable"] =
      report.screen_recording_capturable ? json(*report.screen_recording_capturable) : json(nullptr);
  record["attribution"] = report.attribution ? json(*report.attribution) : json(nullptr);
  const bool screen = screen_granted(report);
  record["ready"] = by_host(report) && report.accessibility && screen;
  if (!by_host(report)) {
    record["message"] = "Chưa thể điều khiển máy tính: hãy mở lại ứng dụng OmbrixPA đúng cách rồi thử lại.";
  } else if (report.accessibility && screen) {
    record["message"] = "Đã sẵn sàng điều khiển máy tính.";
  } else {
    std::string missing;
    if (!report.accessibility) missing = "Trợ năng (Accessibility)";
    if (!screen) missing += std::string(missing.empty() ? "" : " và ") + "Ghi màn hình (Screen Recording)";
    record["message"] = fmt::format(
        "Cần cấp quyền {} cho OmbrixPA trong System Settings › Privacy & Security (OmbrixPA sẽ hiển thị là ứng dụng "
        "duy nhất). Sau khi cấp quyền, hãy thử lại.",
        missing);
  }
  return record;
}

json readiness() {
  json record = doctor();
  if (!record["installed"].get<bool>()) return not_installed_status(std::move(record));
  auto guard = session_lock();
  auto report = ensure_and_check(guard);
  if (!report) {
    guard.clear();
    return readiness_error(std::move(record), report.error());
  }
  // Permissions granted while the driver ran are seen only by a fresh driver: restart it once.
  if (by_host(*report) && !(report->accessibility && screen_granted(*report))) {
    guard.clear();
    report = ensure_and_check(guard);
    if (!report) {
      guard.clear();
      return readiness_error(std::move(record), report.error());
    }
  }
  return permissions_status(std::move(record), *report);
}

}  // namespace ombrix::relay_computeruse
