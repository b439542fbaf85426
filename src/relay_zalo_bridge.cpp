#include "relay_zalo_bridge.hpp"

#include "guarded.hpp"
#include "install_layout.hpp"
#include "jsonrec.hpp"
#include "log.hpp"
#include "relay_zalo.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ombrix::relay_zalo {

std::atomic<std::uint64_t> RECONNECT_ATTEMPT{0};
std::atomic<bool> RECONNECT_NOW{false};
std::atomic<std::uint64_t> CONNECTED_AT_MS{0};
std::atomic<std::uint64_t> LAST_CLOSE_CODE{0};

namespace {

using child_process::UniqueFd;
using nlohmann::json;

constexpr std::string_view kArea = "relay_zalo";
constexpr std::uint64_t kHealthyMs = 120000;
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

// Never destroyed: threads may read it at exit.
Guarded<std::string>& exe_override() {
  static auto& e = *new Guarded<std::string>;
  return e;
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
std::uint64_t subsec_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns % 1000000000) : 0;
}
std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}
bool is_nonneg_int(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// ---- writing a request line within a deadline -------------------------------------------------

enum class WriteOutcome { ok, failed, timed_out };

WriteOutcome write_by(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
                      std::string& error) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = os_error(errno);
      return WriteOutcome::failed;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WriteOutcome::timed_out;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) {
      error = os_error(errno);
      return WriteOutcome::failed;
    }
  }
  return WriteOutcome::ok;
}

// ---- the reader thread and its supervision ----------------------------------------------------

// A copy of the bridge's exit descriptor, owned by the reader while it reads that process.
UniqueFd exit_watch(const child_process::Child& child) {
  if (child.exit_fd() < 0) return {};
  return UniqueFd(::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 0));
}

// Reads until the bridge's output ends or the bridge itself has ended (a process it started may
// hold the pipe open long after).
void read_output(UniqueFd out, UniqueFd exit, SessionShared& s) {
  child_process::LineReader reader(std::move(out), kMaxLine);
  if (exit) {
    reader.end_on_exit(exit.get());
  } else {
    // No exit descriptor on this system: the bridge's end is looked at in short slices.
    reader.end_on_exit([&s] {
      std::lock_guard g(s.child_lock);
      if (!s.child) return true;
      auto ended = s.child->try_wait();
      return !ended || ended->has_value();
    });
  }
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) return;
    const std::string& bytes = **line;
    if (!text::is_valid_utf8(bytes)) {
      log(kArea, "dropped an output line of {} bytes that is not valid UTF-8", bytes.size());
      continue;
    }
    route_line(bytes, s);
  }
}

void reader_main(std::shared_ptr<SessionShared> s, UniqueFd out, std::function<void()> on_restart) {
  act_for_generation(s->generation);
  UniqueFd exit;
  {
    std::lock_guard g(s->child_lock);
    if (s->child) exit = exit_watch(*s->child);
  }
  for (;;) {
    if (out) read_output(std::move(out), std::move(exit), *s);
    // Supervision: the output has ended.
    if (s->stop) return;
    s->clear_pending();
    std::unique_ptr<child_process::Child> old;
    {
      std::lock_guard g(s->child_lock);
      old = std::move(s->child);
    }
    if (old) {
      end_bridge(*old);
      old.reset();
    }
    if (std::uint64_t at = CONNECTED_AT_MS.load(); at != 0) {
      if (connection_was_healthy(at, now_ms())) RECONNECT_ATTEMPT = 0;
      CONNECTED_AT_MS = 0;
    }
    std::uint64_t n = RECONNECT_ATTEMPT.fetch_add(1);
    std::uint64_t base = ladder_base(n, LAST_CLOSE_CODE.load() == 3000);
    std::uint64_t wait = with_jitter(base, subsec_nanos());
    // The user switched off: the stop is on its way, and no bridge may come back meanwhile.
    if (switched_off_since(StartTicket{s->ticket})) return;
    set_state("reconnecting");
    if (!sleep_backoff(timings().ladder_second * static_cast<long long>(wait), s->stop)) return;
    if (switched_off_since(StartTicket{s->ticket})) return;

    auto spawned = spawn_child(s->bridge_path);
    if (!spawned) {
      log(kArea, "respawn failed: {}", spawned.error());
      set_detail(fmt::format("Không khởi động lại được trình theo dõi: {}", spawned.error()));
      set_state("reconnecting");
      continue;
    }
    if (UniqueFd err = spawned->child->take_stderr()) drain_stderr(std::move(err));
    {
      // The end of the session kills whatever this holder has; a stop that came first must not
      // find the new child missing, so the flag is checked under the same lock.
      std::lock_guard g(s->child_lock);
      if (s->stop) {
        end_bridge(*spawned->child);
        return;
      }
      exit = exit_watch(*spawned->child);
      s->child = std::move(spawned->child);
    }
    {
      // A stop that closed the input meanwhile keeps it closed.
      std::lock_guard g(s->stdin_lock);
      if (!s->stop) s->stdin_pipe = std::move(spawned->in);
    }
    out = std::move(spawned->out);
    if (on_restart) on_restart();
  }
}

}  // namespace

// ---- locating and starting the bridge ----------------------------------------------------------

void set_executable_path_for_tests(std::string path) {
  std::lock_guard g(exe_override().lock);
  exe_override().value = std::move(path);
}

Result<std::string> locate_bridge_beside(const std::string& executable) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(executable).parent_path();
  if (executable.empty() || folder.empty()) return Error{std::string(kMissingBridge)};
  for (std::string name : {std::string(kBridgeName), std::string(kBridgeName) + ".exe"}) {
    std::error_code ec;
    fs::path candidate = folder / name;
    if (fs::is_regular_file(candidate, ec)) return text::lossy_utf8(candidate.string());
  }
  return Error{std::string(kMissingBridge)};
}

Result<std::string> locate_bridge() {
  std::string exe;
  {
    std::lock_guard g(exe_override().lock);
    exe = exe_override().value;
  }
  if (exe.empty()) {
    // In the install folder the program started from, not beside an executable an update replaced.
    auto folder = install_layout::program_folder();
    if (!folder) return Error{std::string(kMissingBridge)};
    exe = *folder + "/" + std::string(install_layout::kProgram);
  }
  return locate_bridge_beside(exe);
}

Result<Spawned> spawn_child(const std::string& path) {
  child_process::Options o;
  o.program = path;
  o.stdin_mode = child_process::Stdio::Pipe;
  o.stdout_mode = child_process::Stdio::Pipe;
  o.stderr_mode = child_process::Stdio::Pipe;
  // Whatever the bridge starts ends with it.
  o.new_process_group = true;
  auto child = child_process::Child::spawn(o);
  if (!child) return Error{child.error()};
  Spawned s;
  s.child = std::move(child.value());
  s.in = s.child->take_stdin();
  s.out = s.child->take_stdout();
  // Our end only: a request's write gives up at its deadline instead of blocking for ever on a
  // bridge that stopped reading.
  int flags = ::fcntl(s.in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(s.in.get(), F_SETFL, flags | O_NONBLOCK);
  return s;
}

void end_bridge(child_process::Child& child) {
  (void)child.kill_group(SIGKILL);
  (void)child.wait();
}

void drain_stderr(UniqueFd pipe) {
  auto owned = std::make_shared<UniqueFd>(std::move(pipe));
  child_process::start_thread(kArea, [owned] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(owned->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    owned->reset();
  });
}

// ---- replies, events, routing ------------------------------------------------------------------

void ReplySlot::put(json v) {
  std::lock_guard g(lock);
  if (value || closed) return;
  value = std::move(v);
  cv.notify_all();
}
void ReplySlot::close() {
  std::lock_guard g(lock);
  closed = true;
  cv.notify_all();
}

void EventQueue::send(json value) {
  std::lock_guard g(lock_);
  items_.push_back(std::move(value));
  cv_.notify_one();
}

std::optional<json> EventQueue::recv(std::chrono::milliseconds wait) {
  std::lock_guard turn(receiver_);
  std::unique_lock g(lock_);
  if (!cv_.wait_for(g, wait, [&] { return !items_.empty(); })) return std::nullopt;
  json v = std::move(items_.front());
  items_.pop_front();
  return v;
}

void SessionShared::clear_pending() {
  PendingTable taken;
  {
    std::lock_guard g(pending_lock);
    taken.swap(pending);
  }
  for (auto& [id, slot] : taken) slot->close();
}

void SessionShared::close_input() {
  std::lock_guard g(stdin_lock);
  stdin_pipe.reset();
}

void route_line(std::string_view line, SessionShared& s) {
  if (!text::is_valid_utf8(line)) return;
  std::string_view t = text::trim(line);
  if (t.empty()) return;
  json v = jsonrec::parse_bounded(t);
  if (v.is_discarded()) return;
  if (v.is_object()) {
    auto id = v.find("id");
    if (id != v.end() && id->is_string()) {
      std::shared_ptr<ReplySlot> slot;
      std::lock_guard g(s.pending_lock);
      auto it = s.pending.find(id->get<std::string>());
      if (it == s.pending.end()) return;
      slot = std::move(it->second);
      s.pending.erase(it);
      slot->put(std::move(v));
      return;
    }
    auto ev = v.find("event");
    if (ev != v.end() && ev->is_string() && *ev == "listener_closed") {
      auto code = v.find("code");
      if (code != v.end() && is_nonneg_int(*code)) LAST_CLOSE_CODE.exchange(code->get<std::uint64_t>());
    }
  }
  s.events.send(std::move(v));
}

ZaloSession::~ZaloSession() {
  shared_->stop = true;
  {
    std::lock_guard g(shared_->child_lock);
    if (shared_->child) end_bridge(*shared_->child);
  }
  if (reader_.joinable()) reader_.join();
}

Result<json> ZaloSession::request(std::string_view method, json params, std::chrono::milliseconds timeout) {
  SessionShared& s = *shared_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string id = std::to_string(s.next_id.fetch_add(1));
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard g(s.pending_lock);
    s.pending[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard g(s.pending_lock);
    auto it = s.pending.find(id);
    if (it != s.pending.end() && it->second == slot) s.pending.erase(it);
  };
  const std::string timed_out = fmt::format("yêu cầu '{}' quá thời gian chờ", method);
  json request = {{"id", id}, {"method", std::string(method)}, {"params", params.is_object() ? params : json::object()}};
  const std::string line = dump_compact(request) + "\n";
  {
    std::lock_guard g(s.stdin_lock);
    // Stopped: its pending table may have been cleared before this entry went in.
    if (!s.stdin_pipe || s.stop) {
      forget();
      return Error{std::string(kNotRunning)};
    }
    std::string error;
    switch (write_by(s.stdin_pipe.get(), line, deadline, error)) {
      case WriteOutcome::ok:
        break;
      case WriteOutcome::failed:
        forget();
        return Error{fmt::format("không gửi được yêu cầu tới Zalo sidecar: {}", error)};
      case WriteOutcome::timed_out:
        // Part of the line may be in the pipe: nothing more can be written after it.
        s.stdin_pipe.reset();
        forget();
        return Error{timed_out};
    }
  }
  std::optional<json> reply;
  {
    std::unique_lock g(slot->lock);
    slot->cv.wait_until(g, deadline, [&] { return slot->value.has_value() || slot->closed; });
    reply = std::move(slot->value);
  }
  if (!reply) {
    forget();
    return Error{timed_out};
  }
  if (auto e = reply->find("error"); e != reply->end() && e->is_string()) return Error{e->get<std::string>()};
  return std::move(*reply);
}

std::optional<json> ZaloSession::recv_event(std::chrono::milliseconds wait) { return shared_->events.recv(wait); }

std::thread spawn_reader(std::shared_ptr<SessionShared> shared, UniqueFd out, std::function<void()> on_restart) {
  auto fd = std::make_shared<UniqueFd>(std::move(out));
  return start_joinable([shared, fd, on_restart] { reader_main(shared, std::move(*fd), on_restart); });
}

// ---- supervision -------------------------------------------------------------------------------

std::uint64_t ladder_base(std::uint64_t attempt, bool after_close_3000) {
  static constexpr std::uint64_t usual[] = {5, 10, 20, 40, 80, 120};
  static constexpr std::uint64_t long_ladder[] = {60, 120, 300, 300, 300, 300};
  std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(attempt, 5));
  return after_close_3000 ? long_ladder[i] : usual[i];
}

std::uint64_t with_jitter(std::uint64_t base, std::uint64_t nanos) { return base + base * (nanos % 26) / 100; }

bool sleep_backoff(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  if (duration.count() <= 0) return !stop.load();
  auto slice = timings().slice;
  for (;;) {
    if (stop.load()) return false;
    if (RECONNECT_NOW.exchange(false)) return true;
    auto step = std::min(duration, slice);
    std::this_thread::sleep_for(step);
    duration -= step;
    if (duration.count() <= 0) return !stop.load();
  }
}

bool connection_was_healthy(std::uint64_t connected_at_ms, std::uint64_t now) {
  return (now > connected_at_ms ? now - connected_at_ms : 0) >= kHealthyMs;
}

}  // namespace ombrix::relay_zalo
