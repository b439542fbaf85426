// Self-update from end to end: the dev build installed into a temporary prefix, the development
// service offering a newer version, the user accepting the offer and the restart, and a new
// process from the swapped folder owning the single-instance name.
#include "e2e/desktop.hpp"
#include "e2e/e2e_fixture.hpp"

#include "ombrix/build_settings.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ombrix::e2e {
namespace {

namespace fs = std::filesystem;

// The accepting button comes second: the dialog opens with the focus on "Để sau".
void accept_dialog(const std::string& window) {
  std::system(("xdotool windowfocus --sync " + window + " >/dev/null 2>&1").c_str());
  std::system("xdotool key Tab Return >/dev/null 2>&1");
}

// The process that owns the application's name on the session bus.
std::optional<pid_t> name_owner(const std::string& name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class UpdateEndToEnd : public EndToEnd {
 protected:
  fs::path prefix() const { return fs::path(home()) / "install root"; }
  fs::path folder() const { return prefix() / "lib/ombrix-desktop"; }

  void before_program() override {
    install_dev_build(prefix(), home() + "/install.log");
    if (HasFatalFailure()) return;
    old_inode_ = inode_of(folder() / "ombrix-desktop");
  }
  std::vector<std::string> program_command() const override { return {(prefix() / "bin/ombrix-desktop").string()}; }

  void TearDown() override {
    // The restarted program runs in a session of its own, outside the fixture's process group.
    if (restarted_ > 0) {
      ::kill(restarted_, SIGTERM);
      for (int i = 0; i < 100 && ::kill(restarted_, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
      ::kill(restarted_, SIGKILL);
    }
    EndToEnd::TearDown();
  }

  // Waits for a dialog titled `title` that is not one of `seen`; its window id.
  std::optional<std::string> wait_for_dialog(const std::string& title, const std::vector<std::string>& seen,
                                             std::chrono::milliseconds limit) {
    return DevClient::poll<std::string>(limit, [&]() -> std::optional<std::string> {
      for (const auto& id : windows_titled(title))
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) return id;
      return std::nullopt;
    });
  }
  std::int64_t downloads() { return dev().get("/dev/updates").body["archive_requests"].get<std::int64_t>(); }

  ino_t old_inode_ = 0;
  pid_t restarted_ = -1;
};

TEST_F(UpdateEndToEnd, AnAcceptedUpdateSwapsTheFolderAndTheNewProcessOwnsTheName) {
  const std::string title = "Cập nhật OmbrixPA";
  // The first check comes 5 s after start, unasked.
  auto offer = wait_for_dialog(title, {}, 120s);
  ASSERT_TRUE(offer) << "no update offer was shown";
  EXPECT_GE(dev().get("/dev/updates").body["manifest_requests"].get<int>(), 1);
  const std::optional<pid_t> old_owner = name_owner(std::string(build::app_id));
  ASSERT_TRUE(old_owner);
  EXPECT_EQ(*old_owner, program().pid());

  // Accept the offer, then wait for the download and the restart question.
  std::optional<bool> accepted;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    // Keys that went astray leave the dialog open: try again.
    if (attempt > 0 && windows_titled(title) != std::vector<std::string>{*offer}) break;
    accept_dialog(*offer);
    accepted = DevClient::poll<bool>(30s, [&]() -> std::optional<bool> {
      if (downloads() > 0) return true;
      return std::nullopt;
    });
  }
  ASSERT_TRUE(accepted) << "the offer was not accepted";
  auto restart = wait_for_dialog(title, {*offer}, 180s);
  ASSERT_TRUE(restart) << "no restart question after the install";

  // Installed: the folder was exchanged, the old one waits beside it until the next start.
  EXPECT_NE(inode_of(folder() / "ombrix-desktop"), old_inode_);
  EXPECT_TRUE(fs::is_regular_file(folder() / ".ombrix-desktop-install"));
  bool old_beside = false;
  for (const auto& e : fs::directory_iterator(folder().parent_path()))
    if (e.path().filename().string().starts_with(".ombrix-desktop.update-")) old_beside = true;
  EXPECT_TRUE(old_beside);

  accept_dialog(*restart);
  auto ended = DevClient::poll<int>(60s, [&] { return program().exited(); });
  ASSERT_TRUE(ended) << "the old process did not end";
  EXPECT_EQ(*ended, 0);

  auto owner = DevClient::poll<pid_t>(120s, [&]() -> std::optional<pid_t> {
    auto pid = name_owner(std::string(build::app_id));
    if (pid && *pid != *old_owner) return pid;
    return std::nullopt;
  });
  ASSERT_TRUE(owner) << "no new process owns the single-instance name";
  restarted_ = *owner;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(*owner) + "/exe");
  EXPECT_EQ(exe, folder() / "ombrix-desktop");
  EXPECT_EQ(inode_of(exe), inode_of(folder() / "ombrix-desktop"));
  EXPECT_NE(inode_of(exe), old_inode_);

  // The new process cleared the replaced folder once its updater was built (its first check).
  auto cleared = DevClient::poll<bool>(60s, [&]() -> std::optional<bool> {
    for (const auto& e : fs::directory_iterator(folder().parent_path()))
      if (e.path().filename().string().starts_with(".ombrix-desktop.update-")) return std::nullopt;
    return true;
  });
  EXPECT_TRUE(cleared) << "the replaced folder was left beside the install folder";
}

}  // namespace
}  // namespace ombrix::e2e
