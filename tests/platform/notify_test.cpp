// Notifications reach the desktop's notification service with their texts escaped, so that a
// title or body can never be read as markup. A stand-in service on the private session bus
// records what it is sent.
#include "gtk_app.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace ombrix::platform {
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

struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;  // summary, body
};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* received = static_cast<Received*>(data);
  const std::string m = method;
  if (m == "Notify") {
    const char *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    {
      std::lock_guard g(received->mutex);
      received->shown.emplace_back(summary, body);
    }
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

TEST(Notifications, TextsAreEscapedForMarkup) {
  Received received;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::promise<bool> owned;
  std::thread service([&] {
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint reg = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                  &vtable, &received, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    guint32 code = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
    }
    owned.set_value(code == 1);
    g_main_loop_run(loop);
    g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
  });
  ASSERT_TRUE(owned.get_future().get()) << "the notification service name is taken";

  auto app = GtkApp::create({.app_id = "com.ombrix.desktop.notifytest", .app_name = "OmbrixPA"});
  EXPECT_TRUE(app->notify("Tin <b>mới</b> & cũ", "Bạn có 2 thông báo <i>mới</i>."));
  EXPECT_TRUE(app->notify("OmbrixPA", "plain"));

  g_main_loop_quit(loop);
  service.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
  std::lock_guard g(received.mutex);
  EXPECT_EQ(received.shown, (std::vector<std::pair<std::string, std::string>>{
                                {"Tin &lt;b&gt;mới&lt;/b&gt; &amp; cũ", "Bạn có 2 thông báo &lt;i&gt;mới&lt;/i&gt;."},
                                {"OmbrixPA", "plain"}}));
}

}  // namespace
}  // namespace ombrix::platform
