#include "support/notification_service.hpp"

#include <gio/gio.h>

#include <algorithm>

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
  auto* service = static_cast<StandInNotifications::Service*>(data);
  const std::string m = method;
  if (m == "Notify") {
    const char *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    service->shown.add({summary, body});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"body", service->body_markup ? "body-markup" : nullptr, nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

StandInNotifications::StandInNotifications()
    : bus_({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection, &kVtable, state_.get()},
           std::chrono::milliseconds(0), "the notification service name is taken") {}

std::vector<std::pair<std::string, std::string>> StandInNotifications::shown() const { return state_->shown.snapshot(); }

bool StandInNotifications::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->shown.wait_until(std::chrono::steady_clock::now() + limit,
                            [&](const auto& shown) { return shown.size() >= count; });
}

bool StandInNotifications::wait_for(const std::pair<std::string, std::string>& notification,
                                    std::chrono::milliseconds limit) const {
  return state_->shown.wait_until(std::chrono::steady_clock::now() + limit, [&](const auto& shown) {
    return std::find(shown.begin(), shown.end(), notification) != shown.end();
  });
}

}  // namespace ombrix::testing
