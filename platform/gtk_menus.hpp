#pragma once

// The desktop's menus: the status-bar item through Ayatana AppIndicator (a StatusNotifierItem
// with its menu exported over D-Bus; the picture is written as a PNG file under the runtime
// folder, which is how the item names it), and the application menu bar as a GMenu set on the
// GtkApplication (exported over D-Bus; windows built with a menu bar show it). Main thread only.

#include "app.hpp"
#include "menus.hpp"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace ombrix::platform {

class GtkStatusItems : public StatusItems {
 public:
  // `app_id` names the first status item and the folder of its picture.
  GtkStatusItems(std::string app_id, std::function<bool()> on_main_thread);
  ~GtkStatusItems() override;
  Result<std::shared_ptr<StatusMenu>> new_menu() override;
  Status create_icon(StatusIconOptions options) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class GtkAppMenus : public AppMenus {
 public:
  // `application` gives the running GtkApplication (null before it runs); `app` carries out the
  // Hide and Quit items. Both outlive this object.
  GtkAppMenus(std::function<GtkApplication*()> application, App& app);
  ~GtkAppMenus() override;
  Status set_app_menu(AppMenuOptions options) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
