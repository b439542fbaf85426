#include "support/bus_stand_in.hpp"

#include <gio/gio.h>

#include <future>
#include <stdexcept>

namespace ombrix::testing {
namespace {

constexpr guint32 kPrimaryOwner = 1;  // RequestName's answers
constexpr guint32 kInQueue = 2;
constexpr guint32 kDoNotQueue = 4;  // RequestName's flag

// A call to the bus itself; null on failure.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* params, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                     nullptr);
}

// Asks for `name` and, when queued behind another holder, waits up to `queue_for` for it to pass
// to us as that holder lets go.
bool own(GDBusConnection* bus, const char* name, std::chrono::milliseconds queue_for) {
  guint32 code = 0;
  const guint32 flags = queue_for.count() > 0 ? 0u : kDoNotQueue;
  if (GVariant* reply = call_bus(bus, "RequestName", g_variant_new("(su)", name, flags), "(u)")) {
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
  }
  bool primary = code == kPrimaryOwner;
  for (auto end = std::chrono::steady_clock::now() + queue_for; code == kInQueue && !primary;) {
    if (GVariant* reply = call_bus(bus, "GetNameOwner", g_variant_new("(s)", name), "(s)")) {
      const char* owner = nullptr;
      g_variant_get(reply, "(&s)", &owner);
      primary = owner && std::string(owner) == g_dbus_connection_get_unique_name(bus);
      g_variant_unref(reply);
    }
    if (primary || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return primary;
}

}  // namespace

BusStandIn::BusStandIn(const Service& service, std::chrono::milliseconds queue_for, const std::string& taken) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<bool> owned;
  auto owned_future = owned.get_future();
  thread_ = std::thread([this, &owned, service, queue_for] {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(service.introspection, nullptr);
    guint reg = bus ? g_dbus_connection_register_object(bus, service.path, info->interfaces[0], service.vtable,
                                                        service.data, nullptr, nullptr)
                    : 0;
    const bool primary = bus && own(bus, service.name, queue_for);
    owned.set_value(primary);
    if (primary) g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(ctx_);
  });
  if (!owned_future.get()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    throw std::runtime_error(taken);
  }
}

BusStandIn::~BusStandIn() {
  // Through the loop's own context, so that a loop not yet running still sees it.
  g_main_context_invoke(
      ctx_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

}  // namespace ombrix::testing
