#include "gtk_menus.hpp"

#include "desktop_files.hpp"
#include "log.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>

#include <map>
#include <optional>
#include <vector>

namespace ombrix::platform {
namespace {

Error not_main() { return Error{"not on the main thread"}; }

std::string take_error(GError*& err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  g_clear_error(&err);
  return msg;
}

// Owned by the menu and by the icon built on it: the icon's handler is set after the items.
struct HandlerSlot {
  MenuEventHandler handler;
};

class GtkItem : public MenuItem {
 public:
  GtkItem(std::string id, GtkWidget* widget, std::function<bool()> on_main)
      : id_(std::move(id)), widget_(GTK_WIDGET(g_object_ref(widget))), on_main_(std::move(on_main)) {}
  ~GtkItem() override { g_object_unref(widget_); }
  std::string id() const override { return id_; }
  std::string text() const override {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget_));
    return label ? label : "";
  }
  Status set_text(std::string_view text) override {
    if (!on_main_()) return not_main();
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(text).c_str());
    return {};
  }

 private:
  std::string id_;
  GtkWidget* widget_;
  std::function<bool()> on_main_;
};

class GtkMenuBuilder : public StatusMenu {
 public:
  GtkMenuBuilder(GtkWidget* menu, std::function<bool()> on_main)
      : menu_(GTK_WIDGET(g_object_ref_sink(menu))), on_main_(std::move(on_main)) {}
  ~GtkMenuBuilder() override { g_object_unref(menu_); }

  Result<std::shared_ptr<MenuItem>> append_item(std::string_view id, std::string_view text) override {
    if (!on_main_()) return not_main();
    // Taken as plain text: no mnemonic is read from an underscore.
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
    if (!item) return Error{"the menu item cannot be built"};
    struct Click {
      std::shared_ptr<HandlerSlot> slot;
      std::string id;
    };
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* click = static_cast<Click*>(data);
          if (!click->slot->handler) return;
          try {
            click->slot->handler(click->id);
          } catch (const std::exception& e) {
            log("tray", "menu event failed: {}", e.what());
          }
        }),
        new Click{slot_, std::string(id)}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
        GConnectFlags(0));
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return std::shared_ptr<MenuItem>(std::make_shared<GtkItem>(std::string(id), item, on_main_));
  }

  Status append_separator() override {
    if (!on_main_()) return not_main();
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_widget_show(sep);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
    return {};
  }

  GtkWidget* widget() const { return menu_; }
  const std::shared_ptr<HandlerSlot>& slot() const { return slot_; }

 private:
  GtkWidget* menu_;
  std::shared_ptr<HandlerSlot> slot_ = std::make_shared<HandlerSlot>();
  std::function<bool()> on_main_;
};

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                            image.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// ---- status items ----------------------------------------------------------------------------

namespace {

// The status item's library, opened when the first item is made: an optional part of the desktop
// that may be missing or broken, which must cost the program its item and nothing else. Main
// thread only; opened at most once, never closed.
struct Indicator {
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
};

Result<Indicator> open_indicator() {
  static std::optional<Result<Indicator>> opened;
  if (opened) return *opened;
  void* handle = ::dlopen(OMBRIX_INDICATOR_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    opened = Result<Indicator>(
        Error{fmt::format("cannot load {}: {}", OMBRIX_INDICATOR_SONAME, why != nullptr ? why : "unknown error")});
    return *opened;
  }
  Indicator i;
  i.make = reinterpret_cast<decltype(i.make)>(::dlsym(handle, "app_indicator_new"));
  i.set_menu = reinterpret_cast<decltype(i.set_menu)>(::dlsym(handle, "app_indicator_set_menu"));
  i.set_status = reinterpret_cast<decltype(i.set_status)>(::dlsym(handle, "app_indicator_set_status"));
  if (i.make == nullptr || i.set_menu == nullptr || i.set_status == nullptr)
    opened = Result<Indicator>(Error{fmt::format("{} lacks the functions of its version", OMBRIX_INDICATOR_SONAME)});
  else
    opened = Result<Indicator>(i);
  return *opened;
}

}  // namespace

struct GtkStatusItems::Impl {
  std::string app_id;
  std::function<bool()> on_main;
  struct Icon {
    AppIndicator* indicator;
    std::shared_ptr<StatusMenu> menu;  // keeps the menu and its handler slot alive
  };
  std::map<std::string, Icon, std::less<>> icons;
};

GtkStatusItems::GtkStatusItems(std::string app_id, std::function<bool()> on_main_thread)
    : impl_(std::make_unique<Impl>()) {
  impl_->app_id = std::move(app_id);
  impl_->on_main = std::move(on_main_thread);
}

GtkStatusItems::~GtkStatusItems() {
  for (auto& [id, icon] : impl_->icons) g_object_unref(icon.indicator);
}

Result<std::shared_ptr<StatusMenu>> GtkStatusItems::new_menu() {
  if (!impl_->on_main()) return not_main();
  if (!gtk_init_check(nullptr, nullptr)) return Error{"no display"};
  return std::shared_ptr<StatusMenu>(std::make_shared<GtkMenuBuilder>(gtk_menu_new(), impl_->on_main));
}

Status GtkStatusItems::create_icon(StatusIconOptions options) {
  if (!impl_->on_main()) return not_main();
  auto* builder = dynamic_cast<GtkMenuBuilder*>(options.menu.get());
  if (!builder) return Error{"the menu was not built by this service"};
  if (impl_->icons.count(options.id)) return Error{"a status item with id " + options.id + " already exists"};

  // The item names its picture by file: a PNG in a private folder of the runtime directory.
  std::string icon_file;
  if (options.image) {
    GdkPixbuf* pb = pixbuf_of(*options.image);
    if (!pb) return Error{"the status item's picture is not a valid RGBA image"};
    const std::string folder = std::string(g_get_user_runtime_dir()) + "/" + impl_->app_id;
    if (Status s = make_private_dirs(folder); !s) {
      g_object_unref(pb);
      return Error{"status item picture folder: " + s.error()};
    }
    icon_file = folder + "/status-" + options.id + ".png";
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(pb, icon_file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!saved) return Error{"status item picture: " + take_error(err)};
  }
  auto library = open_indicator();
  if (!library) return Error{library.error()};
  const std::string indicator_id = impl_->icons.empty() ? impl_->app_id : impl_->app_id + "-" + options.id;
  // Named by its full path, never through a theme folder: the library reads past the icon
  // theme's search path when it is given one.
  AppIndicator* indicator =
      library->make(indicator_id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return Error{"the status item cannot be built"};
  builder->slot()->handler = std::move(options.on_menu_event);
  library->set_menu(indicator, GTK_MENU(builder->widget()));
  library->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->icons.emplace(options.id, Impl::Icon{indicator, std::move(options.menu)});
  return {};
}

// ---- application menu ------------------------------------------------------------------------

namespace {

const char* action_of(StandardItem item) {
  switch (item) {
    case StandardItem::About: return "about";
    case StandardItem::Hide: return "hide";
    case StandardItem::Quit: return "quit";
    case StandardItem::Undo: return "undo";
    case StandardItem::Redo: return "redo";
    case StandardItem::Cut: return "cut";
    case StandardItem::Copy: return "copy";
    case StandardItem::Paste: return "paste";
    case StandardItem::SelectAll: return "select-all";
    case StandardItem::Minimize: return "minimize";
    case StandardItem::Maximize: return "maximize";
    case StandardItem::CloseWindow: return "close-window";
  }
  return "";
}

// The toolkit's own labels, in the user's language when it has them.
std::string system_label(StandardItem item) {
  const char* msgid = "";
  switch (item) {
    case StandardItem::About: msgid = "_About"; break;
    case StandardItem::Hide: msgid = "_Hide"; break;
    case StandardItem::Quit: msgid = "_Quit"; break;
    case StandardItem::Undo: msgid = "_Undo"; break;
    case StandardItem::Redo: msgid = "_Redo"; break;
    case StandardItem::Cut: msgid = "Cu_t"; break;
    case StandardItem::Copy: msgid = "_Copy"; break;
    case StandardItem::Paste: msgid = "_Paste"; break;
    case StandardItem::SelectAll: msgid = "Select _All"; break;
    case StandardItem::Minimize: msgid = "Minimize"; break;
    case StandardItem::Maximize: msgid = "Maximize"; break;
    case StandardItem::CloseWindow: msgid = "_Close"; break;
  }
  return g_dgettext("gtk30", msgid);
}

WebKitWebView* focused_view(GtkApplication* gapp) {
  GtkWindow* window = gtk_application_get_active_window(gapp);
  if (!window) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

}  // namespace

struct GtkAppMenus::Impl {
  std::function<GtkApplication*()> application;
  App* app = nullptr;
  AboutInfo about;
  MenuEventHandler handler;
  std::map<std::string, std::string> hide_targets;  // action -> window label
  std::vector<std::string> actions;                 // the actions this menu added

  struct Activation {
    Impl* impl;
    AppMenuEntry entry;
  };

  void run(const AppMenuEntry& e) {
    GtkApplication* gapp = application();
    if (e.kind == AppMenuEntry::Kind::Custom) {
      if (handler) handler(e.id);
      return;
    }
    GtkWindow* active = gapp ? gtk_application_get_active_window(gapp) : nullptr;
    switch (e.standard) {
      case StandardItem::About: show_about(active); return;
      case StandardItem::Hide:
        if (Status s = app->hide_window(e.window); !s) log("app", "hide failed: {}", s.error());
        return;
      case StandardItem::Quit: app->quit(0); return;
      case StandardItem::Minimize:
        if (active) gtk_window_iconify(active);
        return;
      case StandardItem::Maximize:
        if (active) {
          if (gtk_window_is_maximized(active))
            gtk_window_unmaximize(active);
          else
            gtk_window_maximize(active);
        }
        return;
      case StandardItem::CloseWindow:
        // As the close button: the window's close handlers decide.
        if (active) gtk_window_close(active);
        return;
      default: break;
    }
    WebKitWebView* view = gapp ? focused_view(gapp) : nullptr;
    if (!view) return;
    const char* command = nullptr;
    switch (e.standard) {
      case StandardItem::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
      case StandardItem::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
      case StandardItem::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
      case StandardItem::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
      case StandardItem::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
      case StandardItem::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      default: return;
    }
    webkit_web_view_execute_editing_command(view, command);
  }

  void show_about(GtkWindow* parent) {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* about_dialog = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about_dialog, about.name.c_str());
    gtk_about_dialog_set_version(about_dialog, about.version.c_str());
    gtk_about_dialog_set_comments(about_dialog, about.credits.c_str());
    if (about.icon) {
      if (GdkPixbuf* pb = pixbuf_of(*about.icon)) {
        gtk_about_dialog_set_logo(about_dialog, pb);
        g_object_unref(pb);
      }
    } else {
      gtk_about_dialog_set_logo_icon_name(about_dialog, nullptr);
    }
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }
};

GtkAppMenus::GtkAppMenus(std::function<GtkApplication*()> application, App& app) : impl_(std::make_unique<Impl>()) {
  impl_->application = std::move(application);
  impl_->app = &app;
}

GtkAppMenus::~GtkAppMenus() = default;

Status GtkAppMenus::set_app_menu(AppMenuOptions options) {
  if (!impl_->app->on_main_thread()) return not_main();
  GtkApplication* gapp = impl_->application();
  if (!gapp || !g_application_get_is_registered(G_APPLICATION(gapp))) return Error{"the application is not running"};
  for (const auto& sub : options.submenus)
    for (const auto& e : sub.entries)
      if (e.kind == AppMenuEntry::Kind::Custom && !g_action_name_is_valid(e.id.c_str()))
        return Error{"not a valid menu item id: " + e.id};

  for (const std::string& name : impl_->actions) g_action_map_remove_action(G_ACTION_MAP(gapp), name.c_str());
  impl_->actions.clear();
  impl_->about = std::move(options.about);
  impl_->handler = std::move(options.on_menu_event);

  GMenu* bar = g_menu_new();
  for (const AppSubmenu& sub : options.submenus) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const AppMenuEntry& e : sub.entries) {
      if (e.kind == AppMenuEntry::Kind::Separator) {
        close_section();
        continue;
      }
      const std::string name = e.kind == AppMenuEntry::Kind::Custom ? e.id : action_of(e.standard);
      const std::string label = !e.label.empty() || e.kind == AppMenuEntry::Kind::Custom ? e.label
                                                                                          : system_label(e.standard);
      g_menu_append(section, label.c_str(), ("app." + name).c_str());
      g_action_map_remove_action(G_ACTION_MAP(gapp), name.c_str());
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect_data(
          action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            auto* a = static_cast<Impl::Activation*>(data);
            try {
              a->impl->run(a->entry);
            } catch (const std::exception& ex) {
              log("app", "menu item failed: {}", ex.what());
            }
          }),
          new Impl::Activation{impl_.get(), e},
          [](gpointer data, GClosure*) { delete static_cast<Impl::Activation*>(data); }, GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
      g_object_unref(action);
      impl_->actions.push_back(name);
    }
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(bar, sub.label.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  gtk_application_set_menubar(gapp, G_MENU_MODEL(bar));
  g_object_unref(bar);
  // A window takes the application's menu bar when it is realised; windows already realised (the
  // main window is built before the menus) take it again when told that the desktop's choice of
  // who shows the menu bar may have changed.
  for (GList* l = gtk_application_get_windows(gapp); l; l = l->next) {
    if (!GTK_IS_APPLICATION_WINDOW(l->data) || !gtk_widget_get_realized(GTK_WIDGET(l->data))) continue;
    // One notice reaches every window of the screen.
    g_object_notify(G_OBJECT(gtk_widget_get_settings(GTK_WIDGET(l->data))), "gtk-shell-shows-menubar");
    break;
  }
  return {};
}

}  // namespace ombrix::platform
