#pragma once

// The Zalo watch: the bridge child process "ombrix-zalo" spoken to in JSON lines, the watch's
// lifecycle and state, the capture of message events into the outbox, the state kept in the
// keychain and the supervision that restarts a bridge that ends.
//
// Threads
// - reader (one per session): reads the bridge's standard output, routes replies and events, and
//   when the output ends or the bridge itself exits (a process it started may keep the pipe
//   open) supervises: ends the bridge's process group, back-off, respawn, asks for a new login.
//   Ends when the session's stop flag is set. Joined by the end of the session (~ZaloSession).
// - the bridge runs in a process group of its own; whoever ends a bridge (the reader, stop_watch,
//   ~ZaloSession) ends the whole group, so nothing it started outlives it.
// - event consumer, login driver, flush (one each per watch): started by start_watch, ended by
//   the watch stop flag, joined by stop_watch.
// - stderr drain (one per bridge process, detached): discards the process's standard error and
//   ends when that pipe closes.
// - callers of ZaloSession::request: the login driver, the flush thread, resync threads.
// - start_watch / stop_watch / restart_watch run on worker threads only, never on the main
//   thread: they wait for threads that may wait for the main thread (the outbox drain enrols).
// - end_for_quit starts one detached worker for the stop and waits for it a bounded time; the
//   worker ends with the stop (or with the process).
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
//      generation and the state's number), detail, QR, APP, delivery error, the status listener.
// No lock is held while the main thread is waited for. The status listener is called with no
// leaf lock held, but start_watch, stop_watch, restart_watch and report_no_session call it (through
// set_state) while they hold the lifecycle lock, and a drain failure or recovery calls it from the
// outbox, possibly under its FILE_LOCK. The listener only copies leaf values and posts to the main
// thread, and takes none of these locks, so no cycle follows.
//
// Generations: every watch gets a number; its threads set the state only while their number is
// the live one, and stop_watch clears the live number after joining them, so a thread of a
// dead watch (a reader still supervising) can never overwrite "idle".
//
// Switch-offs: an atomic count, bumped where the user's click is handled (switch_off), before
// anything waits on the keychain. It is bumped under the state lock together with the state
// "idle" and its number, and it ends the live generation, so nothing of the watch being switched
// off sets a state after it. Every start carries the count read with the wish to run
// (StartTicket) and, under the lifecycle lock, starts nothing when a switch-off came since; it
// checks again under the state lock just before it spawns the bridge. A stop for a switch-off
// leaves a watch started on a later wish; the reader respawns no bridge once a switch-off came
// after its watch's ticket.
//
// Closed: end_for_quit (the program's quit) counts a switch-off and closes the watch for good: every
// ticket is stale from then on, so no route (the page's enable, reconnect, resync, the resume at
// start-up, the supervision) starts a bridge again. It ends the running bridge at once (no lock but
// WATCH's and the session's), and its stop, joins and keychain writes included, is waited for a
// bounded time.
//
// A stop closes the bridge's input under its stdin lock before it clears the pending table, so a
// request written after the stop fails at once rather than waiting for its time-out.
//
// The status listener gets each state with its number, taken under the state lock where the
// state is set, so the menu can drop a state told late.
//
// Secrets: the stored credentials travel only to the bridge's standard input. They are read
// with a reader whose errors name a field or a byte position, never the text, and never logged.

#include "app.hpp"
#include "child_process.hpp"
#include "relay_zalo_bridge.hpp"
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

// The bridge session (the process, its line protocol, the reader and its supervision) lives in
// relay_zalo_bridge.*; its threads and locks are in the map above.

// The flush thread's wake rule: more than 120000 ms between two samples.
bool is_wake(std::uint64_t prev_ms, std::uint64_t now_ms);

// ---- for the bridge session -----------------------------------------------------------------

// Starts a joinable thread; what escapes it is logged; a refused thread is fatal.
std::thread start_joinable(std::function<void()> body);
// The calling thread acts for the watch of this generation: its state changes count only while
// that watch is the live one.
void act_for_generation(std::uint64_t generation);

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

// The user's intent, numbered by switch-offs. A start carries the count read when the wish to run
// was read (a click, the opt-in at start-up); it happens only while no switch-off came since.
struct StartTicket {
  std::uint64_t switch_offs = 0;
};
StartTicket start_ticket();
// Whether a switch-off came after `ticket` was taken.
bool switched_off_since(StartTicket ticket);

// A switch-off, recorded where the user's click is handled; the stop itself follows on a worker.
struct SwitchOff {
  std::uint64_t number = 0;
  // The number of the state "idle" the switch-off set.
  std::uint64_t state_number = 0;
};
// Counts a switch-off now and sets the state "idle" (numbered, told to the listener): every start
// whose ticket is older is skipped from here on, the threads of the running watch set no state
// any more, and the supervision of a watch started before it respawns no bridge. Never waits.
SwitchOff switch_off();

// Starts the watch unless a switch-off came after `ticket`: the start's result, or nothing when it
// was skipped. A running watch that a switch-off has doomed is stopped first; any other running
// watch is kept. Never on the main thread.
std::optional<Status> start_watch(const platform::AppHandle& app, StartTicket ticket);
// The same with the intent read now; a skipped start cannot happen and counts as success.
Status start_watch(const platform::AppHandle& app);
// Stops the watch and the outbox drain, flushes the cursor, sets "idle" - unless the running watch
// was started on a wish read after `off` (the user switched on again meanwhile).
void stop_watch(SwitchOff off);
// A switch-off now, then the stop: what the program's own ways out call.
void stop_watch();

// The user opted in but no usable session is stored: no watch, the state "error" with a detail that
// says so (the page then offers a new QR login), unless a switch-off came after `ticket`.
void report_no_session(const platform::AppHandle& app, StartTicket ticket);

// The quit's stop: closes the watch for good (nothing starts it again), ends the bridge at once and
// waits for the rest of the stop at most `limit`. True when the stop finished in time.
bool end_for_quit(std::chrono::milliseconds limit);

// A restart (stop, then start) asked for now and run later on a thread of its own; skipped
// whole when a switch-off came after the ticket. `between` runs after the stop and before the
// start. Gives the start's result, or nothing when skipped.
std::optional<Status> restart_watch(const platform::AppHandle& app, StartTicket ticket,
                                    const std::function<void()>& between = {});

bool watch_running();
std::string watch_state();
std::string watch_detail();
std::optional<std::string> current_qr();
WatchStats watch_stats();
std::optional<std::string> reported_watch_state();
bool last_detail_is_resync_progress();

// Called with the application handle, every new state and its number: states are numbered in
// the order they are set (under the state lock), so a listener told late can tell it is stale.
// The status-bar menu plugs in here.
using StatusListener = std::function<void(const platform::AppHandle&, const std::string&, std::uint64_t)>;
void set_status_listener(StatusListener listener);

void set_state(const std::string& state);
void set_detail(const std::string& detail);
void set_qr(std::optional<std::string> qr);

// ---- events and capture ----------------------------------------------------------------------

void handle_event(const platform::AppHandle& app, const nlohmann::json& event);
bool request_catchup(ZaloSession& session, bool from_start);
bool resync_history();

}  // namespace ombrix::relay_zalo
