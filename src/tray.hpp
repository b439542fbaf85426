#pragma once

// The status-bar menu and the application menu: every text they show, every later change of
// those texts, and what a click on an item does.
//
// Threads: setup, setup_app_menu, handle_menu_event and the update_*_label calls run on the main
// thread. set_zalo_status and set_zalo_label may be called from any thread: they post the change
// to the main thread. Each action that waits (a dialog, the folder panel, the computer-use
// driver, the watch's shutdown and the Zalo opt-in's keychain write, the update check) runs on a
// short-lived detached thread of its own; nothing here waits for the main thread while holding a
// lock.
// Locks: the services slot's mutex, held only to copy or replace the slot.
// State: the four item handles live as managed state of the application; the Zalo status item
// keeps the number of the watch state it shows (main thread only), so a state set earlier and
// told late never replaces one set later. The Zalo toggle keeps what its label says: a click
// switches off when it reads "Tắt…", whatever a keychain read would say.

#include "app.hpp"
#include "app_context.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ombrix::tray {

// Item ids.
inline constexpr std::string_view kOpen = "tray-open";
inline constexpr std::string_view kCheckUpdate = "menu-check-update";
inline constexpr std::string_view kWorkspace = "tray-workspace";
inline constexpr std::string_view kComputerUse = "tray-computeruse-toggle";
inline constexpr std::string_view kYoyo = "tray-yoyo-toggle";
inline constexpr std::string_view kZalo = "tray-zalo-toggle";
inline constexpr std::string_view kZaloStatus = "tray-zalo-status";
inline constexpr std::string_view kClearGrants = "tray-clear-grants";
inline constexpr std::string_view kQuit = "tray-quit";
// The status-bar item.
inline constexpr std::string_view kIconId = "main-tray";

// The managed handles of the items whose labels change after setup.
struct ComputerUseMenu {
  std::shared_ptr<platform::MenuItem> item;
};
struct YoyoMenu {
  std::shared_ptr<platform::MenuItem> item;
};
struct ZaloMenu {
  std::shared_ptr<platform::MenuItem> item;
  bool on = false;  // what the label says; a click does what it says (main thread only)
};
struct ZaloStatusMenu {
  std::shared_ptr<platform::MenuItem> item;
  std::uint64_t shown = 0;  // number of the watch state shown; main thread only
};

// A switch-off of the Zalo watch as counted: its number, and the number of the state "idle" it set.
struct ZaloSwitchOff {
  std::uint64_t number = 0;
  std::uint64_t state_number = 0;
};

// What the actions call in other parts of the program. The shell's defaults are the real
// modules; tests put stand-ins in.
struct Services {
  // One whole update check with its dialogs (never on the main thread).
  std::function<void(const platform::AppHandle& app, bool interactive)> check_update;
  std::function<bool()> computeruse_enabled;
  std::function<void(bool on)> set_computeruse_enabled;
  // The computer-use readiness record (blocks while it asks the driver).
  std::function<nlohmann::json()> computeruse_readiness;
  std::function<bool()> zalo_enabled;
  // Records the user's Zalo opt-in wish at once (main thread, no keychain call).
  std::function<void(bool on)> set_zalo_enabled;
  // Writes the wish into the keychain (blocks: never on the main thread).
  std::function<Status()> store_zalo_enabled;
  // Counts the user's switch-off of the Zalo watch at once (main thread) and sets its "idle".
  std::function<ZaloSwitchOff()> switch_off_watch;
  // Stops the Zalo watch for that switch-off; blocks until it has stopped (never on the main
  // thread).
  std::function<void(std::uint64_t switch_off)> stop_watch;
  std::function<std::string()> watch_state;
  // The watch statistics' last error (empty when none).
  std::function<std::string()> watch_last_error;
  std::function<Status(const platform::AppHandle& app)> open_zalo_login;
};
Services default_services();
// Replaces the services; any thread, before or after setup.
void set_services(Services services);
Services services();

// ---- texts -----------------------------------------------------------------------------------

std::string computeruse_label(bool on);
std::string yoyo_label(bool on);
std::string zalo_label(bool on);
// The Zalo status text for a watch state (exact comparison); pure.
std::string zalo_status_label(std::string_view state);
// Shown instead of the "watching" text when the watch cannot deliver what it captures.
inline constexpr std::string_view kZaloWatchingWarning = "Zalo: theo dõi OK nhưng KHÔNG gửi được ⚠︎ — bấm để xem";

// ---- the menus -------------------------------------------------------------------------------

// Builds the status-bar menu and its item and registers the four handles. The first failure is
// returned; the setup step treats it as fatal.
Status setup(const platform::AppHandle& app, const config::AppContext& context);
// Builds the application menu bar and sets it as the application's.
Status setup_app_menu(const platform::AppHandle& app, const config::AppContext& context);

// Any thread: the status item's text for the watch state numbered `number` (numbered where the
// state was set), applied on the main thread unless a newer number is shown already.
void set_zalo_status(const platform::AppHandle& app, const std::string& state, std::uint64_t number);
// Any thread: the Zalo toggle's label for the opt-in `on`, applied on the main thread.
void set_zalo_label(const platform::AppHandle& app, bool on);
// Main thread only.
void update_zalo_label(const platform::AppHandle& app, bool on);
void update_yoyo_label(const platform::AppHandle& app, bool on);

// A desktop notification; a failure is logged.
void notify(const platform::AppHandle& app, std::string_view title, std::string_view body);

// ---- the actions -----------------------------------------------------------------------------

// Every menu event of both menus, on the main thread; unknown ids are ignored.
void handle_menu_event(const platform::AppHandle& app, std::string_view id);
void toggle_yoyo(const platform::AppHandle& app);
void clear_grants(const platform::AppHandle& app);
// The folder panel and the workspace change; on its own thread (waits for the panel).
void pick_workspace(const platform::AppHandle& app);

}  // namespace ombrix::tray
