#pragma once

// The Zalo login window (label "zalo-login") and the ten commands its page polls and drives.
//
// Threads
// - open() and every command run on the main thread and never wait there for the watch: the
//   watch's start and stop wait for threads that may themselves wait for the main thread.
// - "zalo_enable_and_start" answers later from a detached worker of its own that stores the
//   opt-in (the wish is recorded on the main thread first) and starts the watch.
// - "zalo_is_enabled" answers later from a detached worker that reads the keychain; the polled
//   statistics carry the opt-in as known in memory, so no command keeps the main thread on the
//   keychain.
// - "zalo_reconnect" (when it restarts) and "zalo_resync_history" start one detached worker per
//   call; each lives for one stop and start of the watch and is never joined.
// - resume_at_start() starts one detached worker that looks at the opt-in and the stored
//   credentials and starts the watch.
// Locks: one leaf lock guards the installed watch and the label listener; it is held only to
// copy or replace them, never while calling either.
// Switch-offs: every start (the resume at start-up, the page's enable, reconnect, resync) takes the
// watch's start ticket where the wish is read (the main thread, before the opt-in is read), so a
// switch-off that comes before its worker starts the watch is never undone by it. Reconnect and
// resync do nothing while the opt-in is off (the wish in memory).

#include "app.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::zalo_login {

inline constexpr std::string_view kLabel = "zalo-login";
inline constexpr std::string_view kUrl = "ombrixzalo://localhost/";
inline constexpr std::string_view kTitle = "OmbrixPA — Kết nối Zalo";
inline constexpr std::string_view kTermsPath = "/legal/terms";

// What the commands use of the Zalo watch.
class Watch {
 public:
  virtual ~Watch() = default;
  // The switch-off count now: taken where the user's wish to run is read.
  virtual std::uint64_t ticket() = 0;
  // Starts the watch (nothing when one runs) unless a switch-off came after `ticket`: the start's
  // result, or nothing when it was skipped. Blocks: never called on the main thread.
  virtual std::optional<Status> start(const platform::AppHandle& app, std::uint64_t ticket) = 0;
  // Stops the watch, runs `between`, starts it again; nothing when a switch-off came after the
  // ticket. Blocks: never called on the main thread.
  virtual std::optional<Status> restart(const platform::AppHandle& app, std::uint64_t ticket,
                                        const std::function<void()>& between) = 0;
  virtual bool running() = 0;
  virtual std::string state() = 0;
  virtual std::string detail() = 0;
  virtual std::optional<std::string> qr() = 0;
  virtual nlohmann::json stats() = 0;
  // Ends a running back-off wait now and restarts the ladder from its first step.
  virtual void reconnect_now() = 0;
  // Asks the bridge to read the history again; false when it could not.
  virtual bool resync_history() = 0;
  // Forgets the message cursor and the resume points.
  virtual void reset_cursor() = 0;
  // Whether Zalo session credentials are stored (their content is not looked at).
  virtual bool has_credentials() = 0;
  // The user opted in but no usable session is stored: the watch stays off and says so (unless a
  // switch-off came after `ticket`).
  virtual void no_session(const platform::AppHandle&, std::uint64_t /*ticket*/) {}
};

// The watch the commands drive: the program's Zalo watch unless a test installs a stand-in
// (nothing restores it).
void set_watch(std::shared_ptr<Watch> watch);
std::shared_ptr<Watch> watch();

// Told on the main thread when the page turned the watch on (the status-bar label follows it).
using LabelListener = std::function<void(const platform::AppHandle& app, bool on)>;
void set_label_listener(LabelListener listener);

// The window as it is built: 420 × 600, at least 360 × 520, centred, resizable, without minimise
// and maximise buttons, focused when shown.
platform::WindowOptions window_options();

// Focuses the window when it exists, else builds it. Errors: "bad zalo login url",
// "build zalo login window: {}". Main thread.
Status open(const platform::AppHandle& app);

// At start-up (main thread): takes a start ticket, then on a worker, when the user opted in and
// credentials are stored, starts the watch ("zalo: auto-resume watch failed: {}" when it fails).
// Opted in without a usable session: the watch reports it (state "error") and the toggle's label
// offers to switch on. Returns at once.
void resume_at_start(const platform::AppHandle& app);

// ---- the page's commands: each answers "forbidden" to any window but "zalo-login" ----------

Result<nlohmann::json> zalo_get_qr(std::string_view window_label);
Status zalo_reconnect(const platform::AppHandle& app, std::string_view window_label);
// Answers from a worker (the keychain is read there): the user's wish in this run, else the item.
void zalo_is_enabled(std::string_view window_label, platform::LaterAnswer answer);
Status zalo_open_terms(const platform::AppHandle& app, std::string_view window_label);
Status zalo_close_login(const platform::AppHandle& app, std::string_view window_label);
Result<std::string> zalo_watch_state(std::string_view window_label);
Result<nlohmann::json> zalo_watch_stats(std::string_view window_label);
Result<std::string> zalo_watch_detail(std::string_view window_label);
Status zalo_resync_history(const platform::AppHandle& app, std::string_view window_label);
// Turns the opt-in on at once and answers through `answer` from a worker that starts the watch;
// when the start fails the opt-in is turned off again and the start's error text is the answer. A
// start skipped by a later switch-off answers success: the page then shows the watch is off.
void zalo_enable_and_start(const platform::AppHandle& app, std::string_view window_label,
                           platform::LaterAnswer answer);

}  // namespace ombrix::zalo_login
