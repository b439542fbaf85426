#pragma once

// In-memory menus for tests: what was built is recorded, a click is delivered by click(), and
// failures can be switched on. Main thread only, as the real ones.

#include "menus.hpp"

#include <map>
#include <mutex>

namespace ombrix::platform {

class FakeStatusItems : public StatusItems {
 public:
  struct Entry {
    std::string id;  // empty for a separator
    std::string text;
    bool separator = false;
    bool operator==(const Entry&) const = default;
  };
  struct Icon {
    std::string id;
    std::optional<RgbaImage> image;
    std::vector<Entry> entries;
  };

  explicit FakeStatusItems(std::function<bool()> on_main_thread);

  Result<std::shared_ptr<StatusMenu>> new_menu() override;
  Status create_icon(StatusIconOptions options) override;

  // ---- test controls ----
  std::vector<Icon> icons() const;
  // The current text of a status-menu item, by id; nothing when no icon's menu holds it.
  std::optional<std::string> text_of(std::string_view item_id) const;
  // Every text the item was given after it was built, in order.
  std::vector<std::string> texts_set(std::string_view item_id) const;
  // The user picks the item: its icon's handler runs now. False when no icon's menu holds it.
  bool click(std::string_view item_id);
  // Delivers an event with any id to the first icon's handler (ids no item carries).
  void deliver(std::string_view item_id);
  // Failure switches; an empty text switches off.
  void fail_new_menu(std::string error);
  void fail_item(std::string item_id, std::string error);  // append_item of that id
  void fail_icon(std::string error);
  void fail_set_text(std::string error);

  struct Shared;

 private:
  std::function<bool()> on_main_;
  std::shared_ptr<Shared> shared_;
};

class FakeAppMenus : public AppMenus {
 public:
  explicit FakeAppMenus(std::function<bool()> on_main_thread);
  Status set_app_menu(AppMenuOptions options) override;

  std::optional<AppMenuOptions> menu() const;
  // The user picks a custom entry: false when the menu has none with this id.
  bool click(std::string_view id);
  void fail(std::string error);

 private:
  std::function<bool()> on_main_;
  mutable std::mutex mutex_;
  std::optional<AppMenuOptions> menu_;
  std::string error_;
};

}  // namespace ombrix::platform
