// The menus as the desktop sees them: the status-bar item registers with a stand-in host on the
// private session bus, its menu is read and clicked over D-Bus as a status-bar host would, and
// the application menu bar is read and used through the application's exported menu and
// actions.
#include "support/notification_service.hpp"
#include "support/shell_fixture.hpp"
#include "support/status_watcher.hpp"
#include "tray.hpp"
#include "window.hpp"

#include <gtk/gtk.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

struct Bus {
  Bus() : conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~Bus() {
    if (conn) g_object_unref(conn);
  }
  // The reply of a call, or nothing (the error goes to the test's output).
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(), iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
    if (!reply) {
      ADD_FAILURE() << iface << "." << method << ": " << (err ? err->message : "no reply");
      g_clear_error(&err);
    }
    return reply;
  }
  GDBusConnection* conn;
};

std::vector<std::string> labels(const std::vector<StandInStatusWatcher::MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

// The label of the menu's entry `index` once it reads `expected`, or as it stands after a while.
std::string wait_for_label(const StandInStatusWatcher::Item& item, std::size_t index, const std::string& expected) {
  std::string now;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto entries = StandInStatusWatcher::menu(item);
    now = entries.size() > index ? entries[index].label : "";
    if (now == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  return now;
}

// The application menu bar as org.gtk.Menus exports it: "label (action)" per item, "---" between
// sections, "[submenu label]" before a submenu's items.
struct ExportedMenus {
  std::map<std::pair<guint32, guint32>, std::vector<GVariant*>> menus;  // (group, menu) -> items
  ~ExportedMenus() {
    for (auto& [key, items] : menus)
      for (GVariant* v : items) g_variant_unref(v);
  }
  void walk(std::pair<guint32, guint32> key, std::vector<std::string>& out, bool& first) {
    for (GVariant* item : menus[key]) {
      GVariantDict d;
      g_variant_dict_init(&d, item);
      guint32 g = 0, m = 0;
      const char* label = nullptr;
      const char* action = nullptr;
      if (g_variant_dict_lookup(&d, ":section", "(uu)", &g, &m)) {
        if (!first) out.push_back("---");
        first = false;
        bool inner_first = true;
        walk({g, m}, out, inner_first);
      } else if (g_variant_dict_lookup(&d, ":submenu", "(uu)", &g, &m)) {
        g_variant_dict_lookup(&d, "label", "&s", &label);
        out.push_back("[" + std::string(label ? label : "") + "]");
        bool inner_first = true;
        walk({g, m}, out, inner_first);
      } else {
        g_variant_dict_lookup(&d, "label", "&s", &label);
        g_variant_dict_lookup(&d, "action", "&s", &action);
        out.push_back(std::string(label ? label : "") + " (" + (action ? action : "") + ")");
      }
      g_variant_dict_clear(&d);
    }
  }
};

std::string object_path_of(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

std::vector<std::string> read_app_menu(Bus& bus, const std::string& app_id) {
  std::vector<std::string> out;
  GVariantBuilder groups;
  g_variant_builder_init(&groups, G_VARIANT_TYPE("au"));
  for (guint32 g = 0; g < 32; ++g) g_variant_builder_add(&groups, "u", g);
  const std::string path = object_path_of(app_id) + "/menus/menubar";
  GVariant* reply = bus.call(app_id, path, "org.gtk.Menus", "Start", g_variant_new("(au)", &groups),
                             "(a(uuaa{sv}))");
  if (!reply) return out;
  ExportedMenus menus;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(uuaa{sv}))", &iter);
  guint32 group = 0, menu = 0;
  GVariantIter* items = nullptr;
  while (g_variant_iter_next(iter, "(uuaa{sv})", &group, &menu, &items)) {
    GVariant* item = nullptr;
    while ((item = g_variant_iter_next_value(items))) menus.menus[{group, menu}].push_back(item);
    g_variant_iter_free(items);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  bool first = true;
  menus.walk({0, 0}, out, first);
  return out;
}

void activate(Bus& bus, const std::string& app_id, const char* action) {
  GVariantBuilder params, data;
  g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = bus.call(app_id, object_path_of(app_id), "org.gtk.Actions", "Activate",
                         g_variant_new("(sava{sv})", action, &params, &data), nullptr);
  if (r) g_variant_unref(r);
}

class TrayWindow : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    tray::Services s = tray::default_services();
    s.computeruse_enabled = [this] { return computeruse.load(); };
    s.set_computeruse_enabled = [this](bool on) { computeruse = on; };
    s.computeruse_readiness = [] { return nlohmann::json{{"message", "Trình điều khiển đã sẵn sàng."}}; };
    s.check_update = [this](const platform::AppHandle&, bool interactive) {
      if (interactive) ++checks;
    };
    tray::set_services(s);
  }
  void TearDown() override {
    tray::set_services(tray::default_services());
    ShellFixture::TearDown();
  }

  std::atomic<bool> computeruse{false};
  std::atomic<int> checks{0};
};

TEST_F(TrayWindow, StatusMenuReadAndClickedOverDBus) {
  StandInStatusWatcher watcher;
  StandInNotifications notifications;
  run_shell({"ombrix-desktop"}, [&] {
    // Other test programs on the bus register their items too: ours carries our id.
    auto item = watcher.wait_for_item(app_id_, 60s);
    ASSERT_TRUE(item) << "the status item never registered";
    auto layout = StandInStatusWatcher::wait_for_menu(*item, 11, 20s);
    EXPECT_EQ(labels(layout), (std::vector<std::string>{
                                  "Mở OmbrixPA", "Kiểm tra cập nhật", "---", "Thư mục làm việc của trợ lý…",
                                  "Bật điều khiển máy (beta)", "Bật Chế độ tự chạy (YOYO)",
                                  "Bật theo dõi Zalo (beta)", "Zalo: chưa bật", "Xoá quyền đã cấp (hỏi lại từ đầu)",
                                  "---", "Thoát"}));
    ASSERT_EQ(layout.size(), 11u);

    // A click on the computer-use item switches it on; the host sees the new label in place.
    ASSERT_TRUE(StandInStatusWatcher::click(*item, layout[4].id));
    EXPECT_EQ(wait_for_label(*item, 4, "Tắt điều khiển máy (beta)"), "Tắt điều khiển máy (beta)");
    EXPECT_TRUE(computeruse.load());
    EXPECT_TRUE(notifications.wait_for({"Điều khiển máy (beta)", "Trình điều khiển đã sẵn sàng."}, 20s));

    // The Zalo status line changes in place as the watch reports.
    tray::set_zalo_status(app_, "reconnecting", 1);
    EXPECT_EQ(wait_for_label(*item, 7, "Zalo: đang tự kết nối lại…"), "Zalo: đang tự kết nối lại…");

    // The Zalo switch, while the user has not opted in, opens the login window.
    ASSERT_TRUE(StandInStatusWatcher::click(*item, layout[6].id));
    EXPECT_TRUE(wait_until([&] { return on_main<bool>([&] { return app_->window_visible("zalo-login") == true; }); }));
  });
}

// The file a host shows for the item: its icon name when that is a path, else the name looked up
// in the folder the item gives.
std::string exported_picture(const StandInStatusWatcher::Item& item) {
  const std::string name = StandInStatusWatcher::item_property(item, "IconName").value_or("");
  if (name.empty() || name[0] == '/') return name;
  const std::string folder = StandInStatusWatcher::item_property(item, "IconThemePath").value_or("");
  return folder.empty() ? "" : folder + "/" + name + ".png";
}

TEST_F(TrayWindow, StatusItemExportsTheProgramsPictureFromAPrivateFolder) {
  StandInStatusWatcher watcher;
  run_shell({"ombrix-desktop"}, [&] {
    auto item = watcher.wait_for_item(app_id_, 60s);
    ASSERT_TRUE(item) << "the status item never registered";
    const std::string file = exported_picture(*item);
    ASSERT_FALSE(file.empty()) << "the item names no picture";

    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &err);
    ASSERT_TRUE(pb) << file << ": " << (err ? err->message : "not loaded");
    const auto& icon = *context_.default_window_icon;
    EXPECT_EQ(gdk_pixbuf_get_width(pb), static_cast<int>(icon.width));
    EXPECT_EQ(gdk_pixbuf_get_height(pb), static_cast<int>(icon.height));
    if (gdk_pixbuf_get_width(pb) == static_cast<int>(icon.width) &&
        gdk_pixbuf_get_height(pb) == static_cast<int>(icon.height) && gdk_pixbuf_get_has_alpha(pb) &&
        gdk_pixbuf_get_n_channels(pb) == 4) {
      const guchar* pixels = gdk_pixbuf_read_pixels(pb);
      const int stride = gdk_pixbuf_get_rowstride(pb);
      bool same = true;
      for (std::size_t y = 0; y < icon.height && same; ++y)
        same = std::equal(icon.rgba.begin() + y * icon.width * 4, icon.rgba.begin() + (y + 1) * icon.width * 4,
                          pixels + y * stride);
      EXPECT_TRUE(same) << "the exported picture is not the program's icon";
    } else {
      ADD_FAILURE() << "the exported picture is not an RGBA image of the icon's size";
    }
    g_object_unref(pb);

    // Kept where only the user can reach it.
    struct stat st {};
    const std::string folder = file.substr(0, file.rfind('/'));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    EXPECT_EQ(folder.rfind(g_get_user_runtime_dir(), 0), 0u) << folder;
  });
}

TEST_F(TrayWindow, ApplicationMenuReadOverDBusAndItsItemsAct) {
  run_shell({"ombrix-desktop"}, [&] {
    Bus bus;
    auto menu = read_app_menu(bus, app_id_);
    ASSERT_GE(menu.size(), 20u) << ::testing::PrintToString(menu);
    // The toolkit's labels of the editing and window items depend on the language; the actions
    // do not.
    std::vector<std::string> actions;
    for (const auto& line : menu) {
      auto open = line.rfind(" (");
      actions.push_back(line[0] == '[' || line == "---" || open == std::string::npos ? line : line.substr(open + 2));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "[OmbrixPA]",      "app.about)",    "---",          "app.menu-check-update)",
                           "app.hide)",       "---",           "app.quit)",    "[Chỉnh sửa]",
                           "app.undo)",       "app.redo)",     "---",          "app.cut)",
                           "app.copy)",       "app.paste)",    "app.select-all)", "[Cửa sổ]",
                           "app.minimize)",   "app.maximize)", "---",          "app.close-window)"}));
    EXPECT_EQ(menu[1], "Về OmbrixPA (app.about)");
    EXPECT_EQ(menu[3], "Kiểm tra cập nhật… (app.menu-check-update)");
    EXPECT_EQ(menu[4], "Ẩn OmbrixPA (app.hide)");
    EXPECT_EQ(menu[6], "Thoát OmbrixPA (app.quit)");
    EXPECT_EQ(menu[19], "Đóng cửa sổ (app.close-window)");

    auto activate = [&](const char* action) { testing::activate(bus, app_id_, action); };

    // The custom item reaches the menu handler: an interactive update check on a thread.
    activate("menu-check-update");
    EXPECT_TRUE(wait_until([&] { return checks.load() == 1; }));

    // Hide hides the main window only: another window stays.
    ASSERT_TRUE(on_main<bool>([&] {
      platform::WindowOptions other;
      other.label = "consent";
      other.url = "ombrixconsent://card";
      other.width = 300;
      other.height = 200;
      return app_->create_window(other).ok() && app_->show_window("main").ok();
    }));
    ASSERT_TRUE(wait_until([&] { return app_->window_visible("main") == true; }));
    activate("hide");
    EXPECT_TRUE(wait_until([&] { return app_->window_visible("main") == false; }));
    EXPECT_EQ(on_main<bool>([&] { return app_->window_visible("consent") == true; }), true);
  });
}

// The labels of the menu bar a window shows, found among its internal children.
std::vector<std::string> shown_menu_bar(GtkWidget* widget) {
  std::vector<std::string> out;
  if (GTK_IS_MENU_BAR(widget)) {
    if (!gtk_widget_get_visible(widget)) return out;
    GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = items; l; l = l->next)
      if (GTK_IS_MENU_ITEM(l->data)) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
        out.push_back(label ? label : "");
      }
    g_list_free(items);
    return out;
  }
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* found = static_cast<std::vector<std::string>*>(data);
          if (found->empty()) *found = shown_menu_bar(child);
        },
        &out);
  return out;
}

TEST_F(TrayWindow, TheMainWindowShowsTheMenuBar) {
  run_shell({"ombrix-desktop"}, [&] {
    std::vector<std::string> bar;
    const bool shown = wait_until([&] {
      GtkApplication* gapp = GTK_APPLICATION(g_application_get_default());
      bar.clear();
      for (GList* l = gapp ? gtk_application_get_windows(gapp) : nullptr; l && bar.empty(); l = l->next)
        if (GTK_IS_APPLICATION_WINDOW(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
          bar = shown_menu_bar(GTK_WIDGET(l->data));
      return !bar.empty();
    });
    ASSERT_TRUE(shown) << "no window shows the application menu bar";
    EXPECT_EQ(bar, (std::vector<std::string>{"OmbrixPA", "Chỉnh sửa", "Cửa sổ"}));
  });
}

TEST_F(TrayWindow, EditingItemsActOnTheFocusedWindowsPage) {
  run_shell({"ombrix-desktop", "--autostart"}, [&] {
    Bus bus;
    ASSERT_TRUE(on_main<bool>([&] {
      platform::WindowOptions o;
      o.label = "consent";
      o.url = "ombrixconsent://localhost/";
      o.width = 400;
      o.height = 300;
      return app_->create_window(o).ok();
    }));
    ASSERT_TRUE(wait_for_script(
        "consent", "return location.protocol === 'ombrixconsent:' && document.readyState === 'complete';",
        kPageLoadLimit));
    auto typed = eval("consent",
                      "const t = document.createElement('textarea'); t.id = 'probe'; t.value = 'xin chào';"
                      "document.documentElement.appendChild(t); t.focus(); t.select(); return document.activeElement === t;");
    ASSERT_TRUE(typed && typed.value() == true);
    ASSERT_TRUE(wait_until([&] { return app_->window_visible("consent") == true; }));
    auto value = [&] {
      auto r = eval("consent", "return document.getElementById('probe').value;");
      return r ? r.value().get<std::string>() : "<error: " + r.error() + ">";
    };
    auto wait_value = [&](const std::string& expected) {
      for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        if (value() == expected) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    activate(bus, app_id_, "cut");
    EXPECT_TRUE(wait_value("")) << value();
    activate(bus, app_id_, "paste");
    activate(bus, app_id_, "paste");
    EXPECT_TRUE(wait_value("xin chàoxin chào")) << value();
    activate(bus, app_id_, "undo");
    EXPECT_TRUE(wait_value("xin chào")) << value();
  });
}

}  // namespace
}  // namespace ombrix::testing
