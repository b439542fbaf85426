#include "gtk_updater_restart.hpp"

#include "log.hpp"

#include <gio/gio.h>
#include <unistd.h>

namespace ombrix::platform {
namespace {

// Replies of the bus's ReleaseName and RequestName (DBUS_RELEASE_NAME_REPLY_*, ..._REQUEST_...).
constexpr guint32 kReleased = 1;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kDoNotQueue = 4;

Result<guint32> call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Error{text};
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

void new_session(gpointer) { ::setsid(); }

}  // namespace

Status GtkUpdaterRestart::restart(const std::string& program) {
  if (app_->on_main_thread()) return Error{"restart was asked for on the main thread"};
  Status outcome;
  app_->post_and_wait([&] {
    GApplication* gapp = app_->gapplication();
    GDBusConnection* bus = gapp ? g_application_get_dbus_connection(gapp) : nullptr;
    const char* name = gapp ? g_application_get_application_id(gapp) : nullptr;
    if (!bus || !name) {
      outcome = Error{"the application holds no single-instance name"};
      return;
    }
    auto released = call_bus(bus, "ReleaseName", g_variant_new("(s)", name));
    if (!released || *released != kReleased) {
      outcome = Error{"cannot release the single-instance name: " +
                      (released ? "reply " + std::to_string(*released) : released.error())};
      return;
    }
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
    GError* err = nullptr;
    // Without DO_NOT_REAP GLib starts the program through an intermediate child, so it is not
    // ours to reap and outlives this process; descriptors are not inherited.
    gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, new_session, nullptr, nullptr, &err);
    if (!started) {
      outcome = Error{std::string("cannot start ") + program + ": " + (err ? err->message : "unknown error")};
      if (err) g_error_free(err);
      auto again = call_bus(bus, "RequestName", g_variant_new("(su)", name, kDoNotQueue));
      if (!again || *again != kPrimaryOwner)
        log("updater", "the single-instance name could not be taken back: {}",
            again ? "reply " + std::to_string(*again) : again.error());
      return;
    }
  });
  if (!outcome) return outcome;
  app_->quit(0);
  return {};
}

}  // namespace ombrix::platform
