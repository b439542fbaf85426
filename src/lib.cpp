#include "lib.hpp"

#include "log.hpp"
#include "ombrix/build_settings.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <optional>

namespace ombrix {
namespace {

struct StartupJob {
  config::EmbeddedPages pages;
  const std::function<config::AppContext(config::EmbeddedPages)>* builder;
  std::optional<config::AppContext> result;
};

void* startup_thread_main(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  try {
    job->result.emplace((*job->builder)(std::move(job->pages)));
  } catch (const std::exception& e) {
    log("startup", "thread 'create context' panicked: {}", e.what());
  } catch (...) {
    log("startup", "thread 'create context' panicked: unknown error");
  }
  return nullptr;
}

}  // namespace

config::AppContext build_context_on_startup_thread(
    config::EmbeddedPages pages, const std::function<config::AppContext(config::EmbeddedPages)>& builder) {
  StartupJob job{std::move(pages), &builder, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStartupStackSize) == 0 &&
                 pthread_create(&thread, &attr, startup_thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "create context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    log_line("startup", "the generated application context panicked during creation");
    ::_exit(101);
  }
  return std::move(*job.result);
}

void run(int argc, char** argv) {
  gtk_init(&argc, &argv);
  config::AppContext context = build_context_on_startup_thread(config::EmbeddedPages::builtin());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "OmbrixPA");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string dashboard = std::string(build::service_origin) + "/dashboard";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), dashboard.c_str());
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  std::exit(0);
}

}  // namespace ombrix
