#include "tray.hpp"

#include "child_process.hpp"
#include "computeruse_optin.hpp"
#include "grants.hpp"
#include "log.hpp"
#include "relay_computeruse.hpp"
#include "relay_zalo.hpp"
#include "settings.hpp"
#include "updater.hpp"
#include "window.hpp"
#include "workspace.hpp"
#include "yoyo.hpp"
#include "zalo_login.hpp"
#include "zalo_optin.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ombrix::tray {
namespace {

using platform::AppHandle;

std::mutex& services_mutex() {
  static auto& m = *new std::mutex;
  return m;
}
Services& services_slot() {
  static auto& s = *new Services(default_services());
  return s;
}

std::optional<platform::RgbaImage> picture(const std::optional<config::IconImage>& icon) {
  if (!icon) return std::nullopt;
  platform::RgbaImage image;
  image.rgba.assign(icon->rgba.begin(), icon->rgba.end());
  image.width = static_cast<int>(icon->width);
  image.height = static_cast<int>(icon->height);
  return image;
}

template <typename Handle>
Result<std::shared_ptr<Handle>> append_managed(const AppHandle& app, platform::StatusMenu& menu, std::string_view id,
                                               const std::string& label) {
  auto item = menu.append_item(id, label);
  if (!item) return Error{item.error()};
  auto handle = std::make_shared<Handle>();
  handle->item = std::move(item.value());
  app->manage(handle);
  return handle;
}

void set_toggle(const std::shared_ptr<platform::MenuItem>& item, const std::string& label, std::string_view area) {
  if (!item) return;
  if (Status s = item->set_text(label); !s) log("tray", "{} label update failed: {}", area, s.error());
}

// Where the waiting actions run: a detached thread each. A thread the system refuses stops the
// program with "failed to spawn thread" (the handler runs on the main thread).
void spawn(std::function<void()> body) { child_process::start_thread("tray", std::move(body)); }

void toggle_computeruse(const AppHandle& app) {
  const Services s = services();
  const bool was_on = s.computeruse_enabled();
  s.set_computeruse_enabled(!was_on);
  // The label follows the new state even when storing it failed.
  if (auto handle = app->state<ComputerUseMenu>(); handle && handle->item) {
    if (Status st = handle->item->set_text(computeruse_label(!was_on)); !st)
      log("tray", "computeruse label update failed: {}", st.error());
  }
  if (was_on) {
    notify(app, "Điều khiển máy (beta)",
           "Đã tắt điều khiển máy tính. Trợ lý sẽ không thể thao tác trên máy của bạn.");
    return;
  }
  spawn([app, readiness = s.computeruse_readiness] {
    const nlohmann::json record = readiness();
    auto message = record.is_object() ? record.find("message") : record.end();
    const std::string body = record.is_object() && message != record.end() && message->is_string()
                                 ? message->get<std::string>()
                                 : "Đang chuẩn bị điều khiển máy tính.";
    notify(app, "Điều khiển máy (beta)", body);
  });
}

void toggle_zalo(const AppHandle& app) {
  const Services s = services();
  auto label = app->state<ZaloMenu>();
  if (label && label->on) {
    // Counted first, before anything waits on the keychain: a start whose wish was read earlier
    // never undoes it, and no state of the watch being stopped replaces the "idle" it numbers.
    const ZaloSwitchOff off = s.switch_off_watch();
    s.set_zalo_enabled(false);
    // The stop, then the opt-in's keychain write, on a worker: a slow keychain never holds the
    // menu. A write that fails is told to the user (and retried in the background).
    spawn([app, stop = s.stop_watch, store = s.store_zalo_enabled, n = off.number] {
      stop(n);
      if (Status stored = store(); !stored) notify(app, "Theo dõi Zalo", zalo_optin::kOffNotStored);
    });
    update_zalo_label(app, false);
    // At once, under the switch-off's own number: nothing older replaces it.
    if (auto handle = app->state<ZaloStatusMenu>(); handle && handle->item) {
      handle->shown = std::max(handle->shown, off.state_number);
      if (Status st = handle->item->set_text(zalo_status_label("idle")); !st)
        log("tray", "zalo status update failed: {}", st.error());
    }
    notify(app, "Theo dõi Zalo", "Đã tắt theo dõi tin nhắn Zalo.");
    return;
  }
  if (Status opened = s.open_zalo_login(app); !opened) {
    log("tray", "open zalo login window failed: {}", opened.error());
    notify(app, "Theo dõi Zalo", "Không mở được cửa sổ kết nối Zalo.");
  }
}

}  // namespace

// ---- services --------------------------------------------------------------------------------

Services default_services() {
  Services s;
  s.check_update = [](const AppHandle& app, bool interactive) { (void)updater::check(app, interactive); };
  s.computeruse_enabled = computeruse_optin::is_enabled;
  s.set_computeruse_enabled = computeruse_optin::set_enabled;
  s.computeruse_readiness = relay_computeruse::readiness;
  s.zalo_enabled = zalo_optin::is_enabled;
  s.set_zalo_enabled = zalo_optin::want;
  s.store_zalo_enabled = zalo_optin::store;
  s.switch_off_watch = [] {
    const relay_zalo::SwitchOff off = relay_zalo::switch_off();
    return ZaloSwitchOff{off.number, off.state_number};
  };
  s.stop_watch = [](std::uint64_t off) { relay_zalo::stop_watch(relay_zalo::SwitchOff{off}); };
  s.watch_state = relay_zalo::watch_state;
  s.watch_last_error = [] { return relay_zalo::watch_stats().last_error; };
  s.open_zalo_login = zalo_login::open;
  return s;
}

void set_services(Services s) {
  std::lock_guard lock(services_mutex());
  services_slot() = std::move(s);
}

Services services() {
  std::lock_guard lock(services_mutex());
  return services_slot();
}

// ---- texts -----------------------------------------------------------------------------------

std::string computeruse_label(bool on) { return on ? "Tắt điều khiển máy (beta)" : "Bật điều khiển máy (beta)"; }
std::string yoyo_label(bool on) { return on ? "Tắt Chế độ tự chạy (YOYO)" : "Bật Chế độ tự chạy (YOYO)"; }
std::string zalo_label(bool on) { return on ? "Tắt theo dõi Zalo (beta)" : "Bật theo dõi Zalo (beta)"; }

std::string zalo_status_label(std::string_view state) {
  if (state == "qr" || state == "scanned") return "Zalo: đang chờ quét mã…";
  if (state == "logging_in") return "Zalo: đang kết nối…";
  if (state == "watching") return "Zalo: đang theo dõi ✓";
  if (state == "qr_expired") return "Zalo: mã QR hết hạn — bấm để lấy mã mới";
  if (state == "qr_declined") return "Zalo: đã từ chối đăng nhập — bấm để thử lại";
  if (state == "reconnecting") return "Zalo: đang tự kết nối lại…";
  if (state == "disconnected") return "Zalo: mất kết nối ⚠︎ — bấm để xem";
  if (state == "error") return "Zalo: lỗi kết nối ⚠︎ — bấm để xem";
  return "Zalo: chưa bật";
}

// ---- the menus -------------------------------------------------------------------------------

Status setup(const AppHandle& app, const config::AppContext& context) {
  const Services s = services();
  auto built = app->status_items().new_menu();
  if (!built) return Error{built.error()};
  platform::StatusMenu& menu = *built.value();
  auto plain = [&](std::string_view id, const std::string& label) -> Status {
    auto item = menu.append_item(id, label);
    if (!item) return Error{item.error()};
    return {};
  };
  if (Status st = plain(kOpen, "Mở OmbrixPA"); !st) return st;
  if (Status st = plain(kCheckUpdate, "Kiểm tra cập nhật"); !st) return st;
  if (Status st = menu.append_separator(); !st) return st;
  if (Status st = plain(kWorkspace, "Thư mục làm việc của trợ lý…"); !st) return st;
  if (auto h = append_managed<ComputerUseMenu>(app, menu, kComputerUse, computeruse_label(s.computeruse_enabled()));
      !h)
    return Error{h.error()};
  if (auto h = append_managed<YoyoMenu>(app, menu, kYoyo, yoyo_label(yoyo::ENABLED.load())); !h)
    return Error{h.error()};
  const bool zalo_on = s.zalo_enabled();
  if (auto h = append_managed<ZaloMenu>(app, menu, kZalo, zalo_label(zalo_on)); !h)
    return Error{h.error()};
  else
    h.value()->on = zalo_on;
  // At start-up the plain text, whatever the statistics hold.
  if (auto h = append_managed<ZaloStatusMenu>(app, menu, kZaloStatus, zalo_status_label(s.watch_state())); !h)
    return Error{h.error()};
  if (Status st = plain(kClearGrants, "Xoá quyền đã cấp (hỏi lại từ đầu)"); !st) return st;
  if (Status st = menu.append_separator(); !st) return st;
  if (Status st = plain(kQuit, "Thoát"); !st) return st;

  platform::StatusIconOptions icon;
  icon.id = std::string(kIconId);
  icon.image = picture(context.default_window_icon);
  icon.menu = built.value();
  std::weak_ptr<platform::App> weak = app;
  icon.on_menu_event = [weak](const std::string& id) {
    if (auto strong = weak.lock()) handle_menu_event(strong, id);
  };
  return app->status_items().create_icon(std::move(icon));
}

Status setup_app_menu(const AppHandle& app, const config::AppContext& context) {
  using platform::AppMenuEntry;
  using platform::StandardItem;
  platform::AppMenuOptions options;
  options.about.name = context.package.name;
  options.about.version = context.package.version.to_string();
  options.about.credits = fmt::format("{}\n{}", context.package.description, settings::service().origin);
  options.about.icon = picture(context.default_window_icon);
  options.submenus = {
      {"OmbrixPA",
       {AppMenuEntry::standard_item(StandardItem::About, "Về OmbrixPA"), AppMenuEntry::separator(),
        AppMenuEntry::custom(std::string(kCheckUpdate), "Kiểm tra cập nhật…"),
        // Hides the main window only: a hidden consent card would leave the relay waiting.
        AppMenuEntry::standard_item(StandardItem::Hide, "Ẩn OmbrixPA", std::string(window::kMainLabel)),
        AppMenuEntry::separator(), AppMenuEntry::standard_item(StandardItem::Quit, "Thoát OmbrixPA")}},
      {"Chỉnh sửa",
       {AppMenuEntry::standard_item(StandardItem::Undo), AppMenuEntry::standard_item(StandardItem::Redo),
        AppMenuEntry::separator(), AppMenuEntry::standard_item(StandardItem::Cut),
        AppMenuEntry::standard_item(StandardItem::Copy), AppMenuEntry::standard_item(StandardItem::Paste),
        AppMenuEntry::standard_item(StandardItem::SelectAll)}},
      {"Cửa sổ",
       {AppMenuEntry::standard_item(StandardItem::Minimize), AppMenuEntry::standard_item(StandardItem::Maximize),
        AppMenuEntry::separator(), AppMenuEntry::standard_item(StandardItem::CloseWindow, "Đóng cửa sổ")}},
  };
  std::weak_ptr<platform::App> weak = app;
  options.on_menu_event = [weak](const std::string& id) {
    if (auto strong = weak.lock()) handle_menu_event(strong, id);
  };
  return app->app_menus().set_app_menu(std::move(options));
}

void set_zalo_status(const AppHandle& app, const std::string& state, std::uint64_t number) {
  if (!app) return;
  std::string text;
  if (state == "watching") {
    const std::string last_error = services().watch_last_error();
    text = last_error.empty() ? zalo_status_label(state) : std::string(kZaloWatchingWarning);
  } else {
    text = zalo_status_label(state);
  }
  app->post([app, number, text = std::move(text)] {
    auto handle = app->state<ZaloStatusMenu>();
    if (!handle || !handle->item) return;
    // A state set earlier may be told after a later one: it is stale.
    if (number <= handle->shown) return;
    handle->shown = number;
    if (Status s = handle->item->set_text(text); !s) log("tray", "zalo status update failed: {}", s.error());
  });
}

void set_zalo_label(const AppHandle& app, bool on) {
  if (!app) return;
  app->post([app, on] { update_zalo_label(app, on); });
}

void update_zalo_label(const AppHandle& app, bool on) {
  auto handle = app->state<ZaloMenu>();
  if (!handle) return;
  handle->on = on;
  set_toggle(handle->item, zalo_label(on), "zalo");
}

void update_yoyo_label(const AppHandle& app, bool on) {
  auto handle = app->state<YoyoMenu>();
  if (handle) set_toggle(handle->item, yoyo_label(on), "yoyo");
}

void notify(const AppHandle& app, std::string_view title, std::string_view body) {
  if (Status s = app->notify(title, body); !s) log("tray", "notify failed: {}", s.error());
}

// ---- the actions -----------------------------------------------------------------------------

void handle_menu_event(const AppHandle& app, std::string_view id) {
  if (id == kOpen) {
    window::show_main(app);
  } else if (id == kQuit) {
    app->quit(0);
  } else if (id == kCheckUpdate) {
    spawn([app, check = services().check_update] { check(app, true); });
  } else if (id == kWorkspace) {
    spawn([app] { pick_workspace(app); });
  } else if (id == kComputerUse) {
    toggle_computeruse(app);
  } else if (id == kYoyo) {
    toggle_yoyo(app);
  } else if (id == kZalo) {
    toggle_zalo(app);
  } else if (id == kZaloStatus) {
    if (Status s = services().open_zalo_login(app); !s) log("tray", "open zalo status window failed: {}", s.error());
  } else if (id == kClearGrants) {
    clear_grants(app);
  }
}

void toggle_yoyo(const AppHandle& app) {
  if (yoyo::ENABLED.exchange(false)) {
    update_yoyo_label(app, false);
    notify(app, "Chế độ tự chạy (YOYO)",
           "Đã tắt Chế độ tự chạy (YOYO). Trợ lý sẽ hỏi xác nhận lại từng thao tác nhạy cảm.");
    return;
  }
  spawn([app] {
    platform::MessageDialog dialog;
    dialog.title = "Bật Chế độ tự chạy (YOYO)?";
    dialog.text =
        "Khi bật Chế độ tự chạy (YOYO), trợ lý được phép TỰ mở và ghi file, chạy tác vụ, điều khiển máy và gửi "
        "file — mà KHÔNG hỏi xác nhận từng bước — trong phiên làm việc này.\n\nCác lệnh nguy hiểm (xoá hàng loạt, "
        "sudo, format đĩa…) vẫn LUÔN bị chặn và hỏi lại.\n\nChế độ tự tắt khi bạn đóng ứng dụng. Chỉ bật nếu bạn "
        "thực sự tin tưởng những việc đang giao.";
    dialog.level = platform::DialogLevel::Warning;
    dialog.buttons = platform::DialogButtons::YesNo;
    if (app->message_dialog_blocking(std::move(dialog)) != platform::DialogAnswer::Yes) return;
    yoyo::ENABLED.exchange(true);
    // The label shows the flag as it is when the task runs: a switch-off clicked meanwhile wins.
    app->post([app] { update_yoyo_label(app, yoyo::ENABLED.load()); });
    notify(app, "Chế độ tự chạy (YOYO)",
           "Đã bật Chế độ tự chạy (YOYO) cho phiên này. Trợ lý sẽ tự thao tác mà không hỏi từng bước; các lệnh "
           "nguy hiểm vẫn được chặn.");
  });
}

void clear_grants(const AppHandle& app) {
  grants::save({});
  platform::MessageDialog dialog;
  dialog.title = "Quyền đã cấp";
  dialog.text = "Đã xoá các quyền đã cấp. Trợ lý sẽ hỏi lại khi cần thao tác trên máy của bạn.";
  dialog.buttons = platform::DialogButtons::OkCustom;
  dialog.ok_label = "Đóng";
  app->message_dialog(std::move(dialog), [](platform::DialogAnswer) {});
}

void pick_workspace(const AppHandle& app) {
  auto folder = app->pick_folder_blocking("Chọn thư mục làm việc cho trợ lý");
  if (!folder) return;
  (void)workspace::set(*folder);
}

}  // namespace ombrix::tray
