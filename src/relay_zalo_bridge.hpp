#pragma once

// The bridge session of the Zalo watch: the bridge child process "ombrix-zalo", its JSON-line
// protocol, the reader thread that routes its output and, when the bridge ends, supervises:
// back-off, respawn, a new login. Part of the module relay_zalo, whose header holds the map of
// its threads, locks and their order.

#include "child_process.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ombrix::relay_zalo {

inline constexpr std::string_view kBridgeName = "ombrix-zalo";
inline constexpr std::string_view kMissingBridge =
    "Bản cài đặt này thiếu trình theo dõi Zalo. Hãy cập nhật OmbrixPA lên bản mới nhất rồi thử lại (ombrix-zalo).";
inline constexpr std::string_view kNotRunning = "Zalo sidecar chưa chạy";

// ---- the bridge process and its line protocol ---------------------------------------------------

// The bridge beside the running executable ("ombrix-zalo", else "ombrix-zalo.exe"), or the
// missing-bridge text.
Result<std::string> locate_bridge();
// The same beside a given executable path.
Result<std::string> locate_bridge_beside(const std::string& executable);
// Tests pretend the program runs from another folder; empty restores /proc/self/exe.
void set_executable_path_for_tests(std::string path);

struct Spawned {
  std::unique_ptr<child_process::Child> child;  // keeps the standard-error pipe
  child_process::UniqueFd in;
  child_process::UniqueFd out;
};
// Starts the bridge in a process group of its own, so that ending it ends what it started.
Result<Spawned> spawn_child(const std::string& path);

// Ends a bridge process and everything it started (its process group), then reaps it.
void end_bridge(child_process::Child& child);

// Reads and discards the pipe on a detached thread until it closes.
void drain_stderr(child_process::UniqueFd pipe);

// One request's reply slot: the router puts at most one value; clearing the table closes it.
struct ReplySlot {
  std::mutex lock;
  std::condition_variable cv;
  std::optional<nlohmann::json> value;
  bool closed = false;
  void put(nlohmann::json v);
  void close();
};
using PendingTable = std::map<std::string, std::shared_ptr<ReplySlot>>;

// Unbounded FIFO of events: one sender (the reader), receivers take turns.
class EventQueue {
 public:
  void send(nlohmann::json value);
  std::optional<nlohmann::json> recv(std::chrono::milliseconds wait);

 private:
  std::mutex receiver_;  // one receiver at a time
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> items_;
};

// The parts of a session that the reader thread shares.
struct SessionShared {
  std::string bridge_path;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex pending_lock;
  PendingTable pending;
  std::mutex stdin_lock;
  child_process::UniqueFd stdin_pipe;
  std::mutex child_lock;
  std::unique_ptr<child_process::Child> child;
  std::atomic<bool> stop{false};
  EventQueue events;
  // The watch generation whose state the reader may set.
  std::uint64_t generation = 0;
  // The watch's start ticket: once a switch-off comes after it, no bridge is started again.
  std::uint64_t ticket = 0;

  // Fails every waiting request at once.
  void clear_pending();
  // Closes the bridge's input for good (with `stop` set first): a request written after this
  // fails at once instead of waiting for a reply that cannot come.
  void close_input();
};

// Hands one output line to the request that waits for it or to the event queue.
void route_line(std::string_view line, SessionShared& shared);

// One running conversation with the bridge. Ending it (destruction) stops the reader: the stop
// flag is set, the child killed and reaped, and the reader joined.
class ZaloSession {
 public:
  ZaloSession(std::shared_ptr<SessionShared> shared, std::thread reader)
      : shared_(std::move(shared)), reader_(std::move(reader)) {}
  ~ZaloSession();
  ZaloSession(const ZaloSession&) = delete;
  ZaloSession& operator=(const ZaloSession&) = delete;

  // Sends one request and waits for its reply: the whole reply object, or the error text.
  Result<nlohmann::json> request(std::string_view method, nlohmann::json params, std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> recv_event(std::chrono::milliseconds wait);
  SessionShared& shared() { return *shared_; }

 private:
  std::shared_ptr<SessionShared> shared_;
  std::thread reader_;
};

// Starts the reader thread over `out`; `on_restart` runs after each successful respawn.
std::thread spawn_reader(std::shared_ptr<SessionShared> shared, child_process::UniqueFd out,
                         std::function<void()> on_restart);

// ---- supervision -------------------------------------------------------------------------------

extern std::atomic<std::uint64_t> RECONNECT_ATTEMPT;
extern std::atomic<bool> RECONNECT_NOW;
extern std::atomic<std::uint64_t> CONNECTED_AT_MS;
extern std::atomic<std::uint64_t> LAST_CLOSE_CODE;

// Base wait in ladder seconds for restart number `attempt` (0-based).
std::uint64_t ladder_base(std::uint64_t attempt, bool after_close_3000);
// base + floor(base * (nanos % 26) / 100).
std::uint64_t with_jitter(std::uint64_t base, std::uint64_t subsec_nanos);
// True when the wait ran out or RECONNECT_NOW cut it short; false when `stop` is set.
bool sleep_backoff(std::chrono::milliseconds duration, const std::atomic<bool>& stop);
// The supervision's reset rule: a connection of 120000 ms or more.
bool connection_was_healthy(std::uint64_t connected_at_ms, std::uint64_t now_ms);

}  // namespace ombrix::relay_zalo
