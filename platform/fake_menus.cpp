#include "fake_menus.hpp"

#include <algorithm>

namespace ombrix::platform {
namespace {
Error not_main() { return Error{"not on the main thread"}; }
}  // namespace

struct FakeStatusItems::Shared {
  mutable std::mutex mutex;
  std::string menu_error, icon_error, text_error;
  std::map<std::string, std::string, std::less<>> item_errors;
  struct Menu {
    std::vector<Entry> entries;
  };
  std::vector<std::shared_ptr<Menu>> menus;
  struct Built {
    std::string id;
    std::optional<RgbaImage> image;
    std::shared_ptr<Menu> menu;
    MenuEventHandler handler;
  };
  std::vector<Built> icons;
  // Every text given to an item after it was built, by item id, in order.
  std::map<std::string, std::vector<std::string>, std::less<>> set_texts;
};

namespace {

class FakeItem : public MenuItem {
 public:
  FakeItem(std::shared_ptr<FakeStatusItems::Shared> shared, std::shared_ptr<FakeStatusItems::Shared::Menu> menu,
           std::size_t index, std::function<bool()> on_main)
      : shared_(std::move(shared)), menu_(std::move(menu)), index_(index), on_main_(std::move(on_main)) {}
  std::string id() const override {
    std::lock_guard g(shared_->mutex);
    return menu_->entries[index_].id;
  }
  std::string text() const override {
    std::lock_guard g(shared_->mutex);
    return menu_->entries[index_].text;
  }
  Status set_text(std::string_view text) override {
    if (!on_main_()) return not_main();
    std::lock_guard g(shared_->mutex);
    if (!shared_->text_error.empty()) return Error{shared_->text_error};
    menu_->entries[index_].text = std::string(text);
    shared_->set_texts[menu_->entries[index_].id].emplace_back(text);
    return {};
  }

 private:
  std::shared_ptr<FakeStatusItems::Shared> shared_;
  std::shared_ptr<FakeStatusItems::Shared::Menu> menu_;
  std::size_t index_;
  std::function<bool()> on_main_;
};

class FakeMenu : public StatusMenu {
 public:
  FakeMenu(std::shared_ptr<FakeStatusItems::Shared> shared, std::shared_ptr<FakeStatusItems::Shared::Menu> menu,
           std::function<bool()> on_main)
      : shared_(std::move(shared)), menu_(std::move(menu)), on_main_(std::move(on_main)) {}
  Result<std::shared_ptr<MenuItem>> append_item(std::string_view id, std::string_view text) override {
    if (!on_main_()) return not_main();
    std::lock_guard g(shared_->mutex);
    if (auto it = shared_->item_errors.find(id); it != shared_->item_errors.end()) return Error{it->second};
    menu_->entries.push_back({std::string(id), std::string(text), false});
    return std::shared_ptr<MenuItem>(
        std::make_shared<FakeItem>(shared_, menu_, menu_->entries.size() - 1, on_main_));
  }
  Status append_separator() override {
    if (!on_main_()) return not_main();
    std::lock_guard g(shared_->mutex);
    menu_->entries.push_back({"", "", true});
    return {};
  }
  const std::shared_ptr<FakeStatusItems::Shared::Menu>& record() const { return menu_; }

 private:
  std::shared_ptr<FakeStatusItems::Shared> shared_;
  std::shared_ptr<FakeStatusItems::Shared::Menu> menu_;
  std::function<bool()> on_main_;
};

}  // namespace

FakeStatusItems::FakeStatusItems(std::function<bool()> on_main_thread)
    : on_main_(std::move(on_main_thread)), shared_(std::make_shared<Shared>()) {}

Result<std::shared_ptr<StatusMenu>> FakeStatusItems::new_menu() {
  if (!on_main_()) return not_main();
  std::lock_guard g(shared_->mutex);
  if (!shared_->menu_error.empty()) return Error{shared_->menu_error};
  auto record = std::make_shared<Shared::Menu>();
  shared_->menus.push_back(record);
  return std::shared_ptr<StatusMenu>(std::make_shared<FakeMenu>(shared_, record, on_main_));
}

Status FakeStatusItems::create_icon(StatusIconOptions options) {
  if (!on_main_()) return not_main();
  auto* menu = dynamic_cast<FakeMenu*>(options.menu.get());
  if (!menu) return Error{"the menu was not built by this service"};
  std::lock_guard g(shared_->mutex);
  if (!shared_->icon_error.empty()) return Error{shared_->icon_error};
  for (const auto& icon : shared_->icons)
    if (icon.id == options.id) return Error{"a status item with id " + options.id + " already exists"};
  shared_->icons.push_back({options.id, std::move(options.image), menu->record(), std::move(options.on_menu_event)});
  return {};
}

std::vector<FakeStatusItems::Icon> FakeStatusItems::icons() const {
  std::lock_guard g(shared_->mutex);
  std::vector<Icon> out;
  for (const auto& icon : shared_->icons) out.push_back({icon.id, icon.image, icon.menu->entries});
  return out;
}

std::optional<std::string> FakeStatusItems::text_of(std::string_view item_id) const {
  std::lock_guard g(shared_->mutex);
  for (const auto& icon : shared_->icons)
    for (const auto& e : icon.menu->entries)
      if (!e.separator && e.id == item_id) return e.text;
  return std::nullopt;
}

std::vector<std::string> FakeStatusItems::texts_set(std::string_view item_id) const {
  std::lock_guard g(shared_->mutex);
  auto it = shared_->set_texts.find(item_id);
  return it == shared_->set_texts.end() ? std::vector<std::string>{} : it->second;
}

bool FakeStatusItems::click(std::string_view item_id) {
  MenuEventHandler handler;
  {
    std::lock_guard g(shared_->mutex);
    for (const auto& icon : shared_->icons)
      for (const auto& e : icon.menu->entries)
        if (!e.separator && e.id == item_id && !handler) handler = icon.handler;
  }
  if (!handler) return false;
  handler(std::string(item_id));
  return true;
}

void FakeStatusItems::deliver(std::string_view item_id) {
  MenuEventHandler handler;
  {
    std::lock_guard g(shared_->mutex);
    if (!shared_->icons.empty()) handler = shared_->icons.front().handler;
  }
  if (handler) handler(std::string(item_id));
}

void FakeStatusItems::fail_new_menu(std::string error) {
  std::lock_guard g(shared_->mutex);
  shared_->menu_error = std::move(error);
}
void FakeStatusItems::fail_item(std::string item_id, std::string error) {
  std::lock_guard g(shared_->mutex);
  if (error.empty())
    shared_->item_errors.erase(item_id);
  else
    shared_->item_errors[item_id] = std::move(error);
}
void FakeStatusItems::fail_icon(std::string error) {
  std::lock_guard g(shared_->mutex);
  shared_->icon_error = std::move(error);
}
void FakeStatusItems::fail_set_text(std::string error) {
  std::lock_guard g(shared_->mutex);
  shared_->text_error = std::move(error);
}

// ---- application menu ------------------------------------------------------------------------

FakeAppMenus::FakeAppMenus(std::function<bool()> on_main_thread) : on_main_(std::move(on_main_thread)) {}

Status FakeAppMenus::set_app_menu(AppMenuOptions options) {
  if (!on_main_()) return not_main();
  std::lock_guard g(mutex_);
  if (!error_.empty()) return Error{error_};
  menu_ = std::move(options);
  return {};
}

std::optional<AppMenuOptions> FakeAppMenus::menu() const {
  std::lock_guard g(mutex_);
  return menu_;
}

bool FakeAppMenus::click(std::string_view id) {
  MenuEventHandler handler;
  {
    std::lock_guard g(mutex_);
    if (!menu_) return false;
    for (const auto& sub : menu_->submenus)
      for (const auto& e : sub.entries)
        if (e.kind == AppMenuEntry::Kind::Custom && e.id == id) handler = menu_->on_menu_event;
  }
  if (!handler) return false;
  handler(std::string(id));
  return true;
}

void FakeAppMenus::fail(std::string error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

}  // namespace ombrix::platform
