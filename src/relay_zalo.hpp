#pragma once

// The Zalo watch: the bridge child process "ombrix-zalo" spoken to in JSON lines, the watch's
// lifecycle and state, the capture of message events into the outbox, the state kept in the
// keychain and the supervision that restarts a bridge that ends.
//
// Threads
// - reader (one per session): reads the bridge's standard output, routes replies and events, and
//   when the output ends supervises: back-off, respawn, asks for a new login. Ends when the
//   session's stop flag is set. Joined by the end of the session (~ZaloSession).
// - event consumer, login driver, flush (one each per watch): started by start_watch, ended by
//   the watch stop flag, joined by stop_watch.
// - stderr drain (one per bridge process, detached): discards the process's standard error and
//   ends when that pipe closes.
// - callers of ZaloSession::request: the login driver, the flush thread, resync threads.
// - start_watch / stop_watch / restart_watch run on worker threads only, never on the main
//   thread: they wait for threads that may wait for the main thread (the outbox drain enrols).
//
// Locks, in order (a lock is only ever taken while holding locks above it):
//   1. lifecycle lock: held across the whole of start_watch, stop_watch and restart_watch,
//      joins included. No watch thread takes it.
//   2. WATCH's lock: only to look at, put or take the running watch.
//   3. the outbox drain's registry lock (msg_outbox::start/stop, taken under 1).
//   4. session locks, never two at once except stdin -> pending (a request whose write failed
//      removes its entry): pending table, stdin holder, child holder. The reader checks the
//      session stop flag under the child holder's lock before it puts a new child, so the end of
//      the session and a respawn cannot miss each other.
//   5. the cursor lock (around each flush of the cursor and each reset), then the resume points'
//      lock (held across their keychain write); a reset takes both in that order.
//   6. leaf locks, each held only to copy or replace its value: state (also guards the live
//      generation), detail, QR, APP, delivery error, the status listener.
// No lock is held while the main thread is waited for; set_state calls the status listener
// with no lock held.
//
// Generations: every watch gets a number; its threads set the state only while their number is
// the live one, and stop_watch clears the live number after joining them, so a thread of a
// dead watch (a reader still supervising) can never overwrite "idle".
//
// Secrets: the stored credentials travel only to the bridge's standard input. They are read
// with a reader whose errors name a field or a byte position, never the text, and never logged.

#include "app.hpp"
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

// Keychain items.
inline constexpr std::string_view kItemSession = "zalo_session";
inline constexpr std::string_view kItemLastSeen = "zalo_last_seen";
inline constexpr std::string_view kItemResume = "zalo_resume_ids";
inline constexpr std::string_view kItemAccount = "zalo_account_id";
inline constexpr std::string_view kItemScope = "zalo_capture_scope";
inline constexpr std::string_view kScope = "all-v1";

// ---- timings (tests shorten them) --------------------------------------------------------------

struct Timings {
  // One "second" of the back-off ladders.
  std::chrono::milliseconds ladder_second{1000};
  // Slice of every interruptible wait.
  std::chrono::milliseconds slice{500};
  std::chrono::milliseconds login_poll{300};
  std::chrono::milliseconds consumer_wait{1000};
  std::chrono::milliseconds flush_interval{30000};
  std::chrono::milliseconds login_timeout{180000};
  std::chrono::milliseconds request_old_timeout{5000};
};
void set_timings_for_tests(Timings timings);
Timings timings();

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
Result<Spawned> spawn_child(const std::string& path);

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

  // Fails every waiting request at once.
  void clear_pending();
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
// The flush thread's wake rule: more than 120000 ms between two samples.
bool is_wake(std::uint64_t prev_ms, std::uint64_t now_ms);
// The supervision's reset rule: a connection of 120000 ms or more.
bool connection_was_healthy(std::uint64_t connected_at_ms, std::uint64_t now_ms);

// ---- credentials, cursor and resume points -------------------------------------------------

struct ZaloCreds {
  std::string imei;
  nlohmann::ordered_json cookie;
  std::string user_agent;
  std::optional<std::string> language;

  // Compact JSON, keys in declared order, "language" left out when absent.
  std::string to_text() const;
  nlohmann::json to_json() const;
  // Strict read form. Errors name a field or a byte position, never the text.
  static Result<ZaloCreds> parse(std::string_view text);
  static Result<ZaloCreds> from_value(const nlohmann::json& value);
};

struct ResumePoint {
  std::string id;
  std::uint64_t ts = 0;
  bool empty() const { return id.empty() && ts == 0; }
  bool operator==(const ResumePoint&) const = default;
};
struct ResumePoints {
  ResumePoint dm;
  ResumePoint group;
  std::string to_text() const;
  nlohmann::json to_json() const;
  static Result<ResumePoints> parse(std::string_view text);
  bool operator==(const ResumePoints&) const = default;
};

extern std::atomic<std::uint64_t> LAST_SEEN_TS;
extern std::atomic<std::uint64_t> CURSOR_FLUSHED;
extern std::atomic<std::uint64_t> CATCHUP_BASELINE;
extern std::atomic<bool> RESUME_DIRTY;
extern std::atomic<bool> RESUME_UNREADABLE;
extern std::atomic<bool> RESUME_BLOCKED_DM;
extern std::atomic<bool> RESUME_BLOCKED_GROUP;

std::optional<ZaloCreds> load_creds();
void save_creds(const ZaloCreds& creds);
ResumePoints resume_points();
void flush_cursor();
void flush_resume();
void forget_resume(std::string_view kind);
void reset_cursor();
bool note_account(std::string_view account_id);
// Moves a kind's point forward to {id, ts} unless blocked or not newer (the capture's rule).
void advance_resume(bool group, const std::string& id, std::uint64_t ts);
// Forgets the points held in memory, so that the next use reads the keychain (tests).
void unload_resume_for_tests();

// Reads an unsigned 64-bit decimal: digits with one optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The starting cursor of a watch from `zalo_last_seen` (logs, deletes an implausible value).
std::uint64_t load_start_cursor();

// ---- the watch -------------------------------------------------------------------------------

struct WatchStats {
  std::string state;
  std::string detail;
  std::uint64_t seen = 0;
  std::uint64_t malformed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  std::uint64_t last_brief_at_ms = 0;
  std::string last_error;
  std::string api_base;
  nlohmann::ordered_json to_json() const;
};

extern std::atomic<std::uint64_t> MESSAGES_SEEN;
extern std::atomic<std::uint64_t> MESSAGES_MALFORMED;
extern std::atomic<std::uint64_t> MESSAGES_SKIPPED;

// Starts the watch (nothing when one runs). Never on the main thread.
Status start_watch(const platform::AppHandle& app);
// Stops the watch and the outbox drain, flushes the cursor, sets "idle". Counts as a switch-off.
void stop_watch();

// A restart (stop, then start) asked for now and run later on a thread of its own. The start is
// skipped when a switch-off (stop_watch) came after the ticket was taken.
struct RestartTicket {
  std::uint64_t switch_offs = 0;
};
RestartTicket restart_ticket();
// `between` runs after the stop and before the start. Gives the start's result, or nothing when
// the start was skipped.
std::optional<Status> restart_watch(const platform::AppHandle& app, RestartTicket ticket,
                                    const std::function<void()>& between = {});

bool watch_running();
std::string watch_state();
std::string watch_detail();
std::optional<std::string> current_qr();
WatchStats watch_stats();
std::optional<std::string> reported_watch_state();
bool last_detail_is_resync_progress();

// Called with the application handle and every new state (the status-bar menu plugs in here).
using StatusListener = std::function<void(const platform::AppHandle&, const std::string&)>;
void set_status_listener(StatusListener listener);

void set_state(const std::string& state);
void set_detail(const std::string& detail);
void set_qr(std::optional<std::string> qr);

// ---- events and capture ----------------------------------------------------------------------

void handle_event(const platform::AppHandle& app, const nlohmann::json& event);
bool request_catchup(ZaloSession& session, bool from_start);
bool resync_history();

}  // namespace ombrix::relay_zalo
