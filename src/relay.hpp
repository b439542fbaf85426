#pragma once

// The relay: one event stream kept open to the service; every "directive" event is verified,
// passes the gate (remembered grants, auto-run mode, the consent card or the native dialogs),
// runs a local tool, and its outcome is posted back.
//
// Threads and locks:
// - The relay thread (spawn) owns everything of one connection: the HTTP transfer, the event
//   buffer, the nonce cache, the Connection record with its access token. Directives are handled
//   inside the transfer's body callback, one at a time, so the stream is not read meanwhile;
//   the result POST and the tools' own calls are separate transfers on separate handles.
// - It waits for the main thread (consent card, dialogs, cookies) without holding any lock.
// - It takes the session lock only inside pushclient::access_and_device (per connection, and
//   once more when a report is answered 401).
// - RUNNING is set once by the first relay thread and never cleared; the thread is detached and
//   ends only with the process (or when the system refuses a thread that a tool needs).
// - Each directive, from its arrival to its report, is work on the quit gate (quit.hpp): the
//   program's end waits for it, and once quitting has begun the next directive parks the thread.

#include "app.hpp"
#include "consent.hpp"
#include "consent_window.hpp"
#include "fileio.hpp"
#include "httpclient.hpp"
#include "ombrix_relay_core/capability.hpp"
#include "ombrix_relay_core/directive.hpp"
#include "relay_run.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::relay {

using ombrix_relay_core::DirectiveVerifier;
using ombrix_relay_core::NonceCache;
using ombrix_relay_core::SignedDirective;
using ombrix_relay_core::capability::Sensitivity;

extern std::atomic<bool> RUNNING;

// ---- the relay thread ----------------------------------------------------------------------

struct Timings {
  std::chrono::milliseconds start_delay{10000};
  std::chrono::milliseconds unauthenticated_retry{30000};
  std::chrono::milliseconds reconnect{5000};
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds result_limit{20000};
};
void set_timings_for_tests(Timings timings);
Timings timings();

inline constexpr std::int64_t kNonceTtl = 300;
inline constexpr std::int64_t kSkew = 30;

// Builds the verifier from `key_b64` (the built-in key unless a test gives its own) and starts
// the relay thread; a key that does not decode leaves the relay off for the run (logged). The
// program stops with "failed to spawn thread" when the system refuses the thread.
void spawn(platform::AppHandle app);
void spawn(platform::AppHandle app, std::string_view key_b64);

// ---- one connection ------------------------------------------------------------------------

// What handling a directive needs of its connection.
struct Connection {
  platform::App& app;
  const DirectiveVerifier& verifier;
  NonceCache& nonces;
  std::string access_token;  // replaced by a fresh one when a report is answered 401
  std::string device_id;
};

// The capability text of a new connection ("" or "computer_use").
std::string stream_caps();
// ".../api/v1/me/desktop/relay/stream?device_id=..&device_name=..[&caps=..]"
std::string stream_url(std::string_view device_id, std::string_view device_name, std::string_view caps);
// Opens the stream and handles its directives until the connection ends (every end is logged
// as the relay's lines say, except the body's plain end).
void run_stream(Connection& conn);

// ---- cutting the stream into events --------------------------------------------------------

struct SseEvent {
  std::optional<std::string> name;
  std::string data;
};
// One event block (without its closing blank line).
SseEvent parse_sse_event(std::string_view block);

// The receive buffer: bytes in, event blocks out. An event ends at two line feeds exactly. Each
// search goes on from where the last one stopped; an unfinished event that grows past
// `max_event` bytes is dropped (logged) up to its separator.
class EventBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;
  static constexpr std::size_t kMaxEvent = std::size_t{128} * 1024 * 1024;

  explicit EventBuffer(std::size_t max_event = kMaxEvent);
  void append(std::string_view bytes);
  // The next complete block, if one has arrived.
  std::optional<std::string> next_block();
  std::size_t pending_bytes() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;    // where the unfinished event begins
  std::size_t scanned_ = 0;  // where the next search for a separator begins
  bool discarding_ = false;  // dropping an oversized event up to its separator
  std::size_t max_event_;
};

// Cuts every complete event out of the buffer and hands the data of each "directive" event with
// non-empty data to `on_directive`, in order, waiting for each.
void drain_events(EventBuffer& buffer, const std::function<void(const std::string& data)>& on_directive);

// ---- directives ----------------------------------------------------------------------------

struct CallFrame {
  std::string call_id;
  SignedDirective directive;
};
// An object {"call_id", "directive"} (other keys skipped, a repeated one an error) or the two
// values as an array; a directive whose signed text fields hold a control character does not read.
Result<CallFrame> read_call_frame(std::string_view data);

// A directive's outcome: the tool's output value, or an error text.
using Outcome = Result<nlohmann::json>;
// {"call_id","ok":true,"output"} or {"call_id","error","ok":false}, compact.
std::string result_body(std::string_view call_id, const Outcome& outcome);

// Sends `request` with the connection's bearer token; a 401 answer fetches a fresh token
// through the session's locked entry point and sends the request once more. For every service
// call that a directive makes (result reports, uploads).
Result<httpclient::Response> authorized_send(Connection& conn, const httpclient::Client& client,
                                             httpclient::Request request);
// Reports one outcome; failures are only logged and never retried (except once after a 401).
void post_result(Connection& conn, std::string_view call_id, const Outcome& outcome);

// Reads, verifies, gates and runs one directive and reports its outcome. A frame that does not
// read is logged and gets no report. What a directive throws becomes its error outcome, except
// child_process::ThreadRefused, which ends the relay thread.
void handle_directive(Connection& conn, std::string_view data);
// The same without the report (what handle_directive posts).
std::optional<std::pair<std::string, Outcome>> decide(Connection& conn, std::string_view data);

// ---- the gate ------------------------------------------------------------------------------

struct GateContext {
  std::string action;                  // shown to the user (already cleaned)
  std::vector<consent_window::Field> fields;  // the same, one framed field at a time on the card
  std::optional<std::string> target;   // what grants are checked against
  std::optional<std::string> root;     // what an allow-always answer covers
  std::optional<std::string> command;  // the shell command, as the tool will run it
  std::string kind;
  bool self_consents = false;
  Sensitivity sensitivity = Sensitivity::ReadOnly;
  // The file or folder the card names, as it was when the gate looked (or that there was none):
  // the tool uses only that same one after consent.
  std::optional<fileio::Identity> confirmed;
  // That file or folder held open from the look to the use: while held, its identity cannot pass
  // to another file made in its place.
  std::shared_ptr<const fileio::Fd> held;
};

// Nothing for a tool name that is not a local tool.
std::optional<GateContext> gate_context(std::string_view tool, std::string_view args);
// A string member of the arguments, trimmed; nothing when absent, empty, not a string or when
// the arguments do not read. Reads exactly as the tools read their arguments.
std::optional<std::string> arg_str(std::string_view args, std::string_view key);
// The display text of the canonical form of an existing path.
std::optional<std::string> canon_str(std::string_view path);
std::int64_t now_unix();
// Whether auto-run may pass the call without a card. A shell command needs a folder that is not
// blocked, a text that is not blocked, and a kernel that can confine it.
bool yoyo_allows(std::string_view tool, const std::optional<std::string>& command,
                 const std::optional<std::string>& folder = std::nullopt);

inline constexpr std::string_view kCardTitle = "Xác nhận thao tác trên máy";
inline constexpr std::string_view kDenied = "người dùng đã từ chối thao tác";

// "read", "write" or "danger".
std::string_view level_class(Sensitivity level);
// Lets the call through (true) or not, asking the user when nothing else decides. `auto_run`, when
// given, is set when auto-run mode let the call through without a card.
bool run_gate(Connection& conn, std::string_view tool, const GateContext& gate, const SignedDirective& directive,
              std::int64_t now, bool* auto_run = nullptr);

// ---- tools ---------------------------------------------------------------------------------

// Runs the local tool named `tool` (one of the five) once the gate let it through, on the file or
// folder `gate` confirmed. A command that auto-run let through without a card runs with no way to
// gain privileges.
Outcome run_tool(Connection& conn, std::string_view tool, std::string_view args, const GateContext& gate,
                 bool auto_run = false);

// When the folder a command would run in is not the one the user confirmed.
inline constexpr std::string_view kFolderChanged = relay_run::kFolderChanged;
// The computer-use branch: verification done, gated on its own.
Outcome run_computer_use(Connection& conn, const SignedDirective& directive, std::int64_t now);

}  // namespace ombrix::relay
