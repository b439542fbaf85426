#pragma once

// A stand-in of the desktop's status-bar host on the session bus: owns
// org.kde.StatusNotifierWatcher on its own thread, says a host is there, and records every item
// that registers (the sender's bus name and the path or name it gave). Construct it after the
// bus the test uses is in place. Test programs share one bus: while another one's stand-in holds
// the name, the constructor waits its turn; every program's status items register with the one
// holding it, so a test picks its own item by its id.

#include "support/bus_stand_in.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::testing {

class StandInStatusWatcher {
 public:
  struct Item {
    std::string sender;  // unique bus name of the registering process
    std::string given;   // what it passed: an object path or a bus name
  };

  // Throws when the name cannot be owned within `wait` (another stand-in holds it).
  explicit StandInStatusWatcher(std::chrono::milliseconds wait = std::chrono::seconds(180));
  StandInStatusWatcher(const StandInStatusWatcher&) = delete;
  StandInStatusWatcher& operator=(const StandInStatusWatcher&) = delete;

  std::vector<Item> items() const;
  // Waits up to `limit` for an item whose "Id" is `id` to register.
  std::optional<Item> wait_for_item(const std::string& id, std::chrono::milliseconds limit) const;

  // What a host does with an item, over the bus from the calling thread.
  struct MenuEntry {
    int id = 0;
    std::string label;  // "---" for a separator
  };
  // A string property of the item (org.kde.StatusNotifierItem), e.g. "Id".
  static std::optional<std::string> item_property(const Item& item, const std::string& name);
  // The item's menu as a host reads it (com.canonical.dbusmenu GetLayout): its visible entries.
  static std::vector<MenuEntry> menu(const Item& item);
  // The menu once it has `count` entries (a host may be told of the menu before its items are
  // all exported), or as it stands after `limit`.
  static std::vector<MenuEntry> wait_for_menu(const Item& item, std::size_t count, std::chrono::milliseconds limit);
  // The user picks the entry (the "clicked" event).
  static bool click(const Item& item, int id);

  using State = BusRecord<Item>;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  BusStandIn bus_;  // after state_: its thread ends before the record goes
};

}  // namespace ombrix::testing
