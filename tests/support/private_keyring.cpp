#include "support/private_keyring.hpp"

#include <gio/gio.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace ombrix::testing {
namespace {

pid_t spawn(const char* const* argv, int* in_fd, int* out_fd) {
  GPid pid = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                         nullptr, nullptr, &pid, in_fd, out_fd, nullptr, &error);
  if (!ok) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start " + std::string(argv[0]) + ": " + message);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool secrets_name_owned() {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  char pattern[] = "/tmp/ombrix-keyring-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  namespace fs = std::filesystem;
  for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(fs::path(home_) / sub);
  fs::permissions(fs::path(home_) / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ + "/runtime").c_str(), 1);

  // Our own bus: nothing of the surrounding session (or another test) can answer for the
  // Secret Service, and what the test stores disappears with it.
  const char* bus_argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  int bus_out = -1;
  bus_pid_ = spawn(bus_argv, nullptr, &bus_out);
  std::string address;
  char c;
  while (::read(bus_out, &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(bus_out);
  if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  const char* keyring_argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                nullptr};
  int keyring_in = -1;
  keyring_pid_ = spawn(keyring_argv, &keyring_in, nullptr);
  static constexpr char kPassword[] = "throwaway-test-password";
  (void)!::write(keyring_in, kPassword, sizeof kPassword - 1);
  ::close(keyring_in);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!secrets_name_owned()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("gnome-keyring did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateKeyring::~PrivateKeyring() {
  stop(keyring_pid_);
  stop(bus_pid_);
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

}  // namespace ombrix::testing
