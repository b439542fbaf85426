#pragma once

// The two menus of the application: the status-bar item with its menu (StatusItems) and the
// application menu bar (AppMenus). Each is a service of the application handle
// (App::status_items(), App::app_menus()); GtkStatusItems / GtkAppMenus are the desktop
// implementations, FakeStatusItems / FakeAppMenus the in-memory ones.
//
// Threads: every call is for the main thread only and fails with "not on the main thread"
// elsewhere. Menu events are delivered on the main thread.

#include "result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::platform {

// A picture as RGBA bytes, rows from top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// Called with the id of the item the user picked.
using MenuEventHandler = std::function<void(const std::string& item_id)>;

// ---- the status-bar item -------------------------------------------------------------------

// One item of a status-bar menu; it lives as long as the application. Its text can change.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string id() const = 0;
  virtual std::string text() const = 0;
  virtual Status set_text(std::string_view text) = 0;
};

// A status-bar menu being built. Every item is enabled, shown and without a shortcut.
class StatusMenu {
 public:
  virtual ~StatusMenu() = default;
  virtual Result<std::shared_ptr<MenuItem>> append_item(std::string_view id, std::string_view text) = 0;
  virtual Status append_separator() = 0;
};

struct StatusIconOptions {
  std::string id;                  // unique among the application's status items
  std::optional<RgbaImage> image;  // none: the item shows no picture of its own
  std::shared_ptr<StatusMenu> menu;
  // Menu events; the icon itself opens the menu on any click and reports nothing else.
  MenuEventHandler on_menu_event;
};

class StatusItems {
 public:
  virtual ~StatusItems() = default;
  virtual Result<std::shared_ptr<StatusMenu>> new_menu() = 0;
  // Shows the item with its menu. Where the desktop has no status-bar host the item is still
  // built and nothing shows; that is not a failure.
  virtual Status create_icon(StatusIconOptions options) = 0;
};

// ---- the application menu bar --------------------------------------------------------------

// The items that behave as the system's own.
enum class StandardItem {
  About,        // the About dialog with the menu's AboutInfo
  Hide,         // hides the window named by the entry's `window`
  Quit,         // ends the application with status 0
  Undo,         // the editing commands of the focused window's webview
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,     // the focused window
  Maximize,     // the focused window (toggles)
  CloseWindow,  // asks the focused window to close, as its close button does
};

struct AppMenuEntry {
  enum class Kind { Custom, Standard, Separator };
  Kind kind = Kind::Custom;
  std::string id;                   // Custom: reported to the menu-event handler
  StandardItem standard = StandardItem::About;
  std::string label;                // empty for a standard item: the system's own label
  std::string window;               // Hide: the label of the window it hides

  static AppMenuEntry custom(std::string id, std::string label) {
    return {Kind::Custom, std::move(id), StandardItem::About, std::move(label), {}};
  }
  static AppMenuEntry standard_item(StandardItem item, std::string label = {}, std::string window = {}) {
    return {Kind::Standard, {}, item, std::move(label), std::move(window)};
  }
  static AppMenuEntry separator() { return {Kind::Separator, {}, StandardItem::About, {}, {}}; }
};

struct AppSubmenu {
  std::string label;
  std::vector<AppMenuEntry> entries;
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string credits;
  std::optional<RgbaImage> icon;
};

struct AppMenuOptions {
  AboutInfo about;
  std::vector<AppSubmenu> submenus;
  MenuEventHandler on_menu_event;  // custom entries only
};

class AppMenus {
 public:
  virtual ~AppMenus() = default;
  // Builds the menu bar and makes it the application's (replacing one set before). Windows built
  // with WindowOptions::menu_bar show it.
  virtual Status set_app_menu(AppMenuOptions options) = 0;
};

}  // namespace ombrix::platform
