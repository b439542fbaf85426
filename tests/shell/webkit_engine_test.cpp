// Proves the browser engine works where the tests run: a page served from a custom URI scheme
// runs its script, and the script reaches native code through a script-message handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

const char kPage[] =
    "<!doctype html><html><body><script>"
    "window.webkit.messageHandlers.probe.postMessage('hello from ' + location.protocol);"
    "</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

struct Probe {
  std::string message;
  GMainLoop* loop;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  probe->message = text;
  g_free(text);
  g_main_loop_quit(probe->loop);
}

TEST(WebKitEngine, CustomSchemePageReachesNativeCode) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "ombrixprobe", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  Probe probe{"", g_main_loop_new(nullptr, FALSE)};
  g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_message), &probe);
  ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(content, "probe"));

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ombrixprobe://localhost/");

  guint timeout = g_timeout_add_seconds(60, [](gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, probe.loop);
  g_main_loop_run(probe.loop);
  if (!probe.message.empty()) g_source_remove(timeout);
  EXPECT_EQ(probe.message, "hello from ombrixprobe:");

  gtk_widget_destroy(window);
  g_main_loop_unref(probe.loop);
  g_object_unref(content);
  g_object_unref(context);
}

}  // namespace
