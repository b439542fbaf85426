#include "support/status_watcher.hpp"

#include <gio/gio.h>

#include <thread>

namespace ombrix::testing {
namespace {

const char kIntrospection[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_call(GDBusConnection* bus, const char* sender, const char* path, const char* iface, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<StandInStatusWatcher::State*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* given = nullptr;
    g_variant_get(params, "(&s)", &given);
    state->add({sender ? sender : "", given ? given : ""});
    const std::string full = std::string(sender ? sender : "") + (given && given[0] == '/' ? given : "");
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                 gpointer data) {
  auto* state = static_cast<StandInStatusWatcher::State*>(data);
  const std::string p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard g(state->mutex);
  for (const auto& item : state->entries) g_variant_builder_add(&b, "s", (item.sender + item.given).c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

StandInStatusWatcher::StandInStatusWatcher(std::chrono::milliseconds wait)
    : bus_({"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kIntrospection, &kVtable, state_.get()}, wait,
           "the status-bar watcher name is taken") {}

std::vector<StandInStatusWatcher::Item> StandInStatusWatcher::items() const { return state_->snapshot(); }

std::optional<StandInStatusWatcher::Item> StandInStatusWatcher::wait_for_item(const std::string& id,
                                                                             std::chrono::milliseconds limit) const {
  std::size_t looked_at = 0;
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    state_->wait_until(end, [&](const std::vector<Item>& items) { return items.size() > looked_at; });
    const std::vector<Item> all = state_->snapshot();
    for (; looked_at < all.size(); ++looked_at)
      if (item_property(all[looked_at], "Id") == id) return all[looked_at];
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
}

namespace {

// A call on the session bus from the calling thread; null on failure.
GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
               GVariant* params, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

std::optional<std::string> string_property(const StandInStatusWatcher::Item& item, const std::string& name) {
  const std::string path = !item.given.empty() && item.given[0] == '/' ? item.given : "/StatusNotifierItem";
  GVariant* reply = call(item.sender, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<std::string> out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

}  // namespace

std::optional<std::string> StandInStatusWatcher::item_property(const Item& item, const std::string& name) {
  return string_property(item, name);
}

std::vector<StandInStatusWatcher::MenuEntry> StandInStatusWatcher::menu(const Item& item) {
  std::vector<MenuEntry> out;
  auto menu_path = string_property(item, "Menu");
  if (!menu_path) return out;
  const char* props[] = {nullptr};
  GVariant* reply = call(item.sender, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
  if (!reply) return out;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    g_variant_get_child(child, 0, "i", &e.id);
    GVariant* item_props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, item_props);
    const char* type = nullptr;
    const char* label = nullptr;
    gboolean visible = TRUE;
    g_variant_dict_lookup(&dict, "visible", "b", &visible);
    if (g_variant_dict_lookup(&dict, "type", "&s", &type) && std::string(type) == "separator")
      e.label = "---";
    else if (g_variant_dict_lookup(&dict, "label", "&s", &label))
      e.label = label;
    g_variant_dict_clear(&dict);
    if (visible) out.push_back(e);
    g_variant_unref(item_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::vector<StandInStatusWatcher::MenuEntry> StandInStatusWatcher::wait_for_menu(const Item& item, std::size_t count,
                                                                               std::chrono::milliseconds limit) {
  std::vector<MenuEntry> entries;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    entries = menu(item);
    if (entries.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return entries;
}

bool StandInStatusWatcher::click(const Item& item, int id) {
  auto menu_path = string_property(item, "Menu");
  if (!menu_path) return false;
  GVariant* reply = call(item.sender, *menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace ombrix::testing
