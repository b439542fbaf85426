// The notification and status item libraries, forwarded to the libraries opened on first use:
// both serve only after the main window is shown.

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "deferred_library.hpp"

extern "C" {

gboolean notify_init(const char* app_name) {
  OMBRIX_DEFERRED(notify, notify_init);
  return real(app_name);
}

GList* notify_get_server_caps() {
  OMBRIX_DEFERRED(notify, notify_get_server_caps);
  return real();
}

NotifyNotification* notify_notification_new(const char* summary, const char* body, const char* icon) {
  OMBRIX_DEFERRED(notify, notify_notification_new);
  return real(summary, body, icon);
}

gboolean notify_notification_show(NotifyNotification* notification, GError** error) {
  OMBRIX_DEFERRED(notify, notify_notification_show);
  return real(notification, error);
}

AppIndicator* app_indicator_new(const gchar* id, const gchar* icon_name, AppIndicatorCategory category) {
  OMBRIX_DEFERRED(indicator, app_indicator_new);
  return real(id, icon_name, category);
}

void app_indicator_set_menu(AppIndicator* indicator, GtkMenu* menu) {
  OMBRIX_DEFERRED(indicator, app_indicator_set_menu);
  real(indicator, menu);
}

void app_indicator_set_status(AppIndicator* indicator, AppIndicatorStatus status) {
  OMBRIX_DEFERRED(indicator, app_indicator_set_status);
  real(indicator, status);
}

}  // extern "C"
