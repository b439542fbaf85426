#include "support/notification_service.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <future>
#include <stdexcept>

namespace ombrix::testing {
namespace {

const char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<StandInNotifications::State*>(data);
  const std::string m = method;
  if (m == "Notify") {
    const char *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    {
      std::lock_guard g(state->mutex);
      state->shown.emplace_back(summary, body);
    }
    state->cv.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

StandInNotifications::StandInNotifications() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<bool> owned;
  auto owned_future = owned.get_future();
  thread_ = std::thread([this, &owned] {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint reg = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                        &vtable, state_.get(), nullptr, nullptr)
                    : 0;
    guint32 code = 0;
    if (bus) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
      }
    }
    owned.set_value(code == 1);
    if (code == 1) g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(ctx_);
  });
  if (!owned_future.get()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    throw std::runtime_error("the notification service name is taken");
  }
}

StandInNotifications::~StandInNotifications() {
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

std::vector<std::pair<std::string, std::string>> StandInNotifications::shown() const {
  std::lock_guard g(state_->mutex);
  return state_->shown;
}

bool StandInNotifications::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->shown.size() >= count; });
}

bool StandInNotifications::wait_for(const std::pair<std::string, std::string>& notification,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] {
    return std::find(state_->shown.begin(), state_->shown.end(), notification) != state_->shown.end();
  });
}

}  // namespace ombrix::testing
