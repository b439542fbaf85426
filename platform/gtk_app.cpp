#include "gtk_app.hpp"

#include "bridge.hpp"
#include "desktop_files.hpp"
#include "gtk_menus.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "url.hpp"
#include "web_guard.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <mutex>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace ombrix::platform {
namespace {

std::string take_error(GError*& err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  g_clear_error(&err);
  return msg;
}

// Development and test builds trust one extra CA (the local service's) besides the system store.
// WebKit knows only the system store, so a page refused for its certificate is let through when
// that certificate verifies against the extra CA for the page's own host.
// What the window manager may offer for a window (its functions and title-bar buttons), sent as
// the Motif hints once the window exists. GTK sets its own on realize; these run after them.
struct WmOffer {
  bool resizable, minimizable, maximizable;
};

void offer_wm_functions(GtkWidget* window, gpointer data) {
  const auto* offer = static_cast<const WmOffer*>(data);
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  int decorations = GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU;
  if (offer->resizable) {
    functions |= GDK_FUNC_RESIZE;
    decorations |= GDK_DECOR_RESIZEH;
  }
  if (offer->minimizable) {
    functions |= GDK_FUNC_MINIMIZE;
    decorations |= GDK_DECOR_MINIMIZE;
  }
  if (offer->maximizable) {
    functions |= GDK_FUNC_MAXIMIZE;
    decorations |= GDK_DECOR_MAXIMIZE;
  }
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(decorations));
}

void free_wm_offer(gpointer data, GClosure*) { delete static_cast<WmOffer*>(data); }

// The engine opens a connection to a link's host as the link is clicked, before the navigation
// is asked about: in a guarded window a refused address must get no connection at all.
void disable_link_preconnect(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") != 0) continue;
    webkit_settings_set_feature_enabled(settings, feature, FALSE);
    found = true;
  }
  webkit_feature_list_unref(features);
  if (!found) log("window", "the engine has no link preconnect setting to switch off");
}

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert, GTlsCertificateFlags,
                       gpointer) {
  const std::string& ca_file = settings::service().extra_ca_file;
  if (ca_file.empty() || cert == nullptr || failing_uri == nullptr) return FALSE;
  auto url = Url::parse(failing_uri);
  if (!url || url->scheme != "https" || url->host.empty()) return FALSE;
  GError* err = nullptr;
  GTlsCertificate* ca = g_tls_certificate_new_from_file(ca_file.c_str(), &err);
  if (ca == nullptr) {
    log("webview", "extra CA {} unusable: {}", ca_file, take_error(err));
    return FALSE;
  }
  const guint16 port = url->port.empty() ? 443 : static_cast<guint16>(std::stoi(url->port));
  GSocketConnectable* identity = g_network_address_new(url->host.c_str(), port);
  const GTlsCertificateFlags flags = g_tls_certificate_verify(cert, identity, ca);
  g_object_unref(identity);
  g_object_unref(ca);
  if (flags != 0) return FALSE;

  gchar* pem = nullptr;
  g_object_get(cert, "certificate-pem", &pem, nullptr);
  const std::string key = url->host + "\n" + (pem != nullptr ? pem : "");
  g_free(pem);
  // The reload can reach the network process before the allowance does and fail once more, so a
  // few tries are allowed; past them the refusal stands and nothing reloads in a loop.
  static auto* tries = new std::map<std::string, int>;  // main thread only
  if (++(*tries)[key] > 3) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, url->host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

// The pause before a page whose web process ended loads again, by the number of ends before it
// in a row: 1 s, 5 s, 30 s, then every minute. A page that ran this long since its last end
// starts the count again.
constexpr std::chrono::minutes kHealthySpell{5};
int crash_reload_pause(int earlier_ends) {
  constexpr int pauses[] = {1, 5, 30, 60};
  return pauses[std::min(earlier_ends, 3)];
}

// Work posted to the main thread, run in order by one idle source at a time.
struct PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
};

gboolean drain_queue(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<PostQueue>*>(data);
  PostQueue& q = **holder;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(q.mutex);
      if (q.tasks.empty()) {
        q.scheduled = false;
        delete holder;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log("app", "posted task failed: {}", e.what());
    } catch (...) {
      log("app", "posted task failed: unknown error");
    }
  }
}

// The UTF-8 bytes the text would take, counted where it lies, without a copy: counting stops
// past `limit`. An unpaired surrogate counts as the three bytes of its replacement.
double utf8_length(JSCValue* value, double limit) {
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* length_of = jsc_context_evaluate(ctx, kUtf8LengthScript, -1);
  JSCValue* length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_DOUBLE, limit, G_TYPE_NONE);
  // A length that cannot be read counts as too long.
  const double out = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : limit + 1;
  if (length != nullptr) g_object_unref(length);
  g_object_unref(length_of);
  return out;
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const nlohmann::json& message) {
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

nlohmann::json reply_message(Result<nlohmann::json> answer) {
  if (answer) return {{"ok", true}, {"value", std::move(answer.value())}};
  return {{"ok", false}, {"error", answer.error()}};
}

// A reply handed to a worker: it holds its own references and gives the answer on the main loop.
class LaterReply {
 public:
  LaterReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~LaterReply() {
    if (!answered_.exchange(true)) finish({{"ok", false}, {"error", "no answer"}});
  }
  void give(Result<nlohmann::json> answer) {
    if (answered_.exchange(true)) return;
    finish(reply_message(std::move(answer)));
  }

 private:
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    nlohmann::json message;
  };
  void finish(nlohmann::json message) {
    auto* job = new Job{reply_, ctx_, std::move(message)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          send_reply(j->reply, j->ctx, j->message);
          return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer data) {
          auto* j = static_cast<Job*>(data);
          webkit_script_message_reply_unref(j->reply);
          g_object_unref(j->ctx);
          delete j;
        });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> answered_{false};
};

class ReplyResponder : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ReplyResponder() override {
    if (!answered_) send({{"ok", false}, {"error", "no answer"}});
    webkit_script_message_reply_unref(reply_);
    g_object_unref(ctx_);
  }
  void resolve(nlohmann::json value) override { send({{"ok", true}, {"value", std::move(value)}}); }
  void reject(std::string message) override { send({{"ok", false}, {"error", std::move(message)}}); }
  LaterAnswer later() override {
    if (answered_) return [](Result<nlohmann::json>) {};
    answered_ = true;
    auto pending = std::make_shared<LaterReply>(reply_, ctx_);
    return [pending](Result<nlohmann::json> answer) { pending->give(std::move(answer)); };
  }

 private:
  void send(const nlohmann::json& reply) {
    if (answered_) return;
    answered_ = true;
    send_reply(reply_, ctx_, reply);
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  bool answered_ = false;
};

}  // namespace

struct GtkApp::Impl {
  struct Win {
    Impl* impl = nullptr;
    std::string label;
    std::string local_scheme;  // empty for a remote window
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowHooks hooks;
    std::function<bool(WindowEvent)> handler;
    Subscriptions subs;
    std::string committed_url;
    std::string first_url;
    // Held by the bridge script of the top frame only (see bridge.hpp).
    std::string frame_key;
    // The navigation guard's data; nothing for an unguarded window.
    std::optional<std::string> guard;
    // The web process's ends in a row (a healthy spell starts the count again), when the last
    // one came, and the pending reload after it.
    int crashes = 0;
    std::optional<std::chrono::steady_clock::time_point> last_crash;
    guint reload_source = 0;
    // A guarded window waits for its guard (WindowOptions::on_guard): the time limit while it
    // waits, and the address it loads once the guard runs.
    std::function<bool(bool)> on_guard;
    guint guard_timer = 0;
    std::string pending_url;
    // Whether the top frame's current load has put a document in place.
    bool load_committed = false;
    WindowState geometry;
    bool have_geometry = false;
  };

  Options options;
  std::thread::id main_thread;
  std::shared_ptr<PostQueue> queue = std::make_shared<PostQueue>();
  GtkApplication* gapp = nullptr;
  Launch launch;
  bool setup_done = false;
  std::optional<int> quit_code;
  bool quit_started = false;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
  std::function<bool(std::string_view, WindowEvent)> app_handler;
  CommandHandler command_handler;
  AccessGate gate;
  std::map<std::string, std::vector<std::function<void(const nlohmann::json&)>>, std::less<>> listeners;
  std::vector<std::pair<std::string, std::shared_ptr<SchemeHandler>>> schemes;
  std::map<WebKitDownload*, std::pair<Win*, bool>> downloads;  // download -> (window, refused)
  bool notify_ready = false;
  // The navigation guard's extension has said, from a web process, that it runs.
  bool guard_running = false;
  std::unique_ptr<GtkStatusItems> status_items;
  std::unique_ptr<GtkAppMenus> app_menus;

  std::string state_file() const { return config_dir() + "/window-state.json"; }
  std::string data_dir() const {
    std::string d = options.data_dir.empty() ? xdg_data_home() + "/" + options.app_id : options.data_dir;
    (void)make_private_dirs(d);
    return d;
  }
  std::string config_dir() const {
    std::string d = options.config_dir.empty() ? xdg_config_home() + "/" + options.app_id : options.config_dir;
    (void)make_private_dirs(d);
    return d;
  }

  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // The folder of the web process extension: the option, else "webext" beside the program (in
  // the build folder and in the installed program's folder alike).
  std::string web_extension_dir() const {
    if (!options.web_extension_dir.empty()) return options.web_extension_dir;
    return (std::filesystem::path(executable_path()).parent_path() / "webext").string();
  }

  // A guarded window's page until its guard runs: an empty document that starts a web process
  // (and with it the extension) without a request leaving the program.
  static void load_placeholder(Win* w) { webkit_web_view_load_html(w->view, "", "about:blank"); }

  // The guard runs: every window that waited for it loads its address.
  static gboolean on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kGuardReadyMessage) != 0) return FALSE;
    auto* impl = static_cast<Impl*>(data);
    if (impl->guard_running) return TRUE;
    impl->guard_running = true;
    std::vector<std::string> waiting;
    for (auto& [label, w] : impl->windows)
      if (w->guard && w->guard_timer != 0) waiting.push_back(label);
    for (const std::string& label : waiting) impl->guard_ready(label);
    return TRUE;
  }

  void guard_ready(const std::string& label) {
    Win* w = find(label);
    if (!w || w->guard_timer == 0) return;
    g_source_remove(w->guard_timer);
    w->guard_timer = 0;
    const std::string url = w->pending_url.empty() ? w->first_url : w->pending_url;
    auto done = w->on_guard;
    if (done && !done(true)) return;
    // The hook may have closed the window.
    if ((w = find(label)) != nullptr) webkit_web_view_load_uri(w->view, url.c_str());
  }

  // The guard never said that it runs: the window stays on its empty page.
  static gboolean on_guard_late(gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->guard_timer = 0;
    log("window", "{}: the navigation guard did not start; the page is not loaded", w->label);
    auto done = w->on_guard;
    if (done) (void)done(false);
    return G_SOURCE_REMOVE;
  }

  // Every web process starts with the extension and the guarded pages known so far.
  static void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string dir = impl->web_extension_dir();
    if (dir.empty()) return;
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
    GVariantBuilder pages;
    g_variant_builder_init(&pages, G_VARIANT_TYPE("a(ts)"));
    for (auto& [label, w] : impl->windows)
      if (w->guard) g_variant_builder_add(&pages, "(ts)", webkit_web_view_get_page_id(w->view), w->guard->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&pages));
  }

  WebKitWebContext* web_context() {
    if (context) return context;
    const std::string base = data_dir() + "/webkit";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    const std::string cookie_file = base + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), this);
    g_signal_connect(context, "user-message-received", G_CALLBACK(on_context_message), this);
    webkit_web_context_register_uri_scheme(
        context, kGuardRefusedScheme,
        [](WebKitURISchemeRequest* request, gpointer) {
          GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "refused by the navigation guard");
          webkit_uri_scheme_request_finish_error(request, err);
          g_error_free(err);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto& [name, handler] : schemes) {
      register_scheme(name, handler);
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    }
    return context;
  }

  struct SchemeEntry {
    Impl* impl;
    std::string scheme;
    std::shared_ptr<SchemeHandler> handler;
  };
  void register_scheme(const std::string& name, const std::shared_ptr<SchemeHandler>& handler) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), on_scheme_request,
                                           new SchemeEntry{this, name, handler},
                                           [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
  }

  // A page of a local scheme is served only to a window of that scheme: never to a frame of
  // another window, the main window's included. Its own window's policy allows it no frames.
  bool serves_local_page(WebKitURISchemeRequest* request, const std::string& scheme) {
    if (local_scheme_of(std::string(scheme) + "://localhost/") != scheme) return true;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (auto& [label, w] : windows)
      if (w->view == view) return w->local_scheme == scheme;
    return false;
  }

  // ---- webkit callbacks ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    auto& handler = *entry->handler;
    SchemeRequest req;
    req.url = webkit_uri_scheme_request_get_uri(request);
    if (!entry->impl->serves_local_page(request, entry->scheme)) {
      log("app", "{} page refused outside its own window", entry->scheme);
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "local page outside its window");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    SchemeResponse resp;
    try {
      resp = handler(req);
    } catch (const std::exception& e) {
      log("app", "scheme handler failed: {}", e.what());
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "scheme handler failed");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : resp.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(r, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Win*>(data);
    ReplyResponder responder(reply, jsc_value_get_context(value));
    try {
      // Only text is read, and only up to the limit: never turn a page's object into text here.
      if (!jsc_value_is_string(value)) {
        responder.reject("invalid bridge message");
        return TRUE;
      }
      // Measured where it lies, in the bytes it would take, before anything converts it: a huge
      // text costs only its refusal.
      constexpr auto kLimit = static_cast<double>(kMaxBridgeMessage);
      if (const double length = utf8_length(value, kLimit); length > kLimit) {
        log("bridge", "{}: message refused: too large", w->label);
        responder.reject("bridge message too large (over " + std::to_string(kMaxBridgeMessage) + " bytes)");
        return TRUE;
      }
      char* text = jsc_value_to_string(value);
      auto message = read_message(text ? std::string_view(text) : std::string_view(), w->frame_key);
      g_free(text);
      if (!message) {
        log("bridge", "{}: message refused: {}", w->label, message.error());
        responder.reject(message.error());
        return TRUE;
      }
      // The caller is the window that owns this webview and the page it has committed.
      dispatch_message(*message, w->label, w->committed_url, w->impl->gate, w->impl->command_handler, w->subs,
                       responder);
    } catch (const std::exception& e) {
      log("bridge", "command failed: {}", e.what());
      responder.reject(std::string("internal error: ") + e.what());
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (event == WEBKIT_LOAD_STARTED) w->load_committed = false;
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The empty page a guarded window holds while its guard starts is not the window's page.
    if (w->guard && w->guard_timer != 0) return;
    w->load_committed = true;
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_url = uri ? uri : "";
    w->subs.clear();
  }

  // A guarded window's top-frame load that fails leaves the page it had: a refused one was
  // cancelled before its request left, and one the engine refuses (a redirect to a scheme or
  // port it does not load) would put the engine's error page in the page's place. Only the
  // window's own first address, failing before anything showed, gets the engine's page.
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (!w->guard || failing_uri == nullptr) return FALSE;
    const std::string refused = std::string(kGuardRefusedScheme) + ":";
    if (std::string_view(failing_uri).starts_with(refused)) {
      log("window", "{}: refused load; the page stays", w->label);
      return TRUE;
    }
    if (w->committed_url.empty() && w->first_url == failing_uri) return FALSE;
    const char* why = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    // The engine ends some refused redirects (data:, about:) only after putting an empty document
    // in the page's place: the window goes back to the page before.
    if (w->load_committed && webkit_web_view_can_go_back(view)) {
      log("window", "{}: load failed ({}); back to the page before", w->label, why);
      webkit_web_view_go_back(view);
      return TRUE;
    }
    log("window", "{}: load failed ({}); the page stays", w->label, why);
    return TRUE;
  }

  // The guard in the web process refused a top-frame navigation: the window's hook decides what
  // happens instead.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), kGuardRefusedMessage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!w->guard || params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
    const std::string uri = g_variant_get_string(params, nullptr);
    try {
      if (w->hooks.navigation) (void)w->hooks.navigation(uri);
    } catch (const std::exception& e) {
      log("window", "navigation hook failed: {}", e.what());
    }
    return TRUE;
  }

  // A page whose web process ended (a crash, or a page that used up its memory) is loaded again
  // after a pause that grows with each end in a row, so a page that kills its process at once
  // cannot keep it busy, and a passing fault still heals.
  // A top-frame redirect to a file: address ends here too: the engine ends the web process that
  // names a file it was never given before any hook runs, and reports a crash. Nothing tells the
  // two apart, and a page that sends itself there on every load must not respawn the process
  // without a pause, so it waits like a crash.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
    const auto now = std::chrono::steady_clock::now();
    if (w->last_crash && now - *w->last_crash >= kHealthySpell) w->crashes = 0;
    w->last_crash = now;
    const int pause = crash_reload_pause(w->crashes++);
    if (w->reload_source != 0) g_source_remove(w->reload_source);
    const std::string url = w->committed_url.empty() ? w->first_url : w->committed_url;
    log("window", "{}: web process {}; reloading {} in {} s", w->label, why, url, pause);
    w->reload_source = g_timeout_add_seconds(
        static_cast<guint>(pause),
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Win*>(data);
          w->reload_source = 0;
          if (w->guard && w->guard_timer != 0) {
            load_placeholder(w);
            return G_SOURCE_REMOVE;
          }
          const std::string url = w->committed_url.empty() ? w->first_url : w->committed_url;
          webkit_web_view_load_uri(w->view, url.c_str());
          return G_SOURCE_REMOVE;
        },
        w);
  }

  // Every navigation of a webview asks here, a frame's as the top frame's, and the engine does
  // not say which. So a guarded window's navigations are judged by the guard in the web process,
  // where the top frame is known, and nothing here hands an address to the system: only the
  // guard's refusals (the top frame's) and new-window requests reach the hooks. A redirect asks
  // here and then reaches the guard only when the engine would follow it (a web address, a
  // registered scheme); data:, about: and ftp: ones it refuses itself (see on_load_failed), and
  // for a file: one it ends the web process (see on_web_process_terminated).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_c ? uri_c : "";
    try {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (w->local_scheme.empty() && w->hooks.new_window) w->hooks.new_window(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!w->local_scheme.empty() && local_scheme_of(uri) != w->local_scheme) {
        log("window", "{}: navigation away from its own scheme refused", w->label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    } catch (const std::exception& e) {
      log("window", "new-window hook failed: {}", e.what());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  // A script that opens a window (window.open) asks here, without a new-window policy decision
  // first: it goes to the same hook as a link with a target of its own. No window is created.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (!w->local_scheme.empty() || !w->hooks.new_window) return nullptr;
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    try {
      w->hooks.new_window(uri ? uri : "");
    } catch (const std::exception& e) {
      log("window", "new-window hook failed: {}", e.what());
    }
    return nullptr;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    Win* owner = nullptr;
    for (auto& [label, w] : impl->windows)
      if (w->view == view) owner = w.get();
    if (!owner || !owner->hooks.download_requested) {
      // Only windows that handle downloads get them.
      webkit_download_cancel(download);
      return;
    }
    impl->downloads[download] = {owner, false};
    g_object_ref(download);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), impl);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), impl);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), impl);
  }

  static std::string download_url(WebKitDownload* download) {
    WebKitURIRequest* req = webkit_download_get_request(download);
    const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
    return u ? u : "";
  }

  static gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->downloads.find(download);
    if (it == impl->downloads.end()) return FALSE;
    Win* owner = it->second.first;
    DownloadRequest req;
    req.url = download_url(download);
    const char* dl_dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = dl_dir ? dl_dir : g_get_home_dir();
    if (suggested && *suggested) req.proposed_path = folder + "/" + suggested;
    g_object_ref(download);
    auto answered = std::make_shared<bool>(false);
    owner->hooks.download_requested(req, [impl, download, answered](std::optional<std::string> path) {
      if (*answered) return;
      *answered = true;
      if (path) {
        webkit_download_set_allow_overwrite(download, TRUE);
        GFile* f = g_file_new_for_path(path->c_str());
        char* uri = g_file_get_uri(f);
        webkit_download_set_destination(download, uri);
        g_free(uri);
        g_object_unref(f);
      } else {
        if (auto d = impl->downloads.find(download); d != impl->downloads.end()) d->second.second = true;
        webkit_download_cancel(download);
      }
      g_object_unref(download);
    });
    return TRUE;
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->downloads.find(download);
    if (it == impl->downloads.end()) return;
    auto [owner, refused] = it->second;
    impl->downloads.erase(it);
    if (!refused && owner->hooks.download_finished) owner->hooks.download_finished(download_url(download), true);
    g_signal_handlers_disconnect_by_data(download, impl);
    g_object_unref(download);
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->downloads.find(download);
    if (it == impl->downloads.end()) return;  // already reported as failed
    Win* owner = it->second.first;
    impl->downloads.erase(it);
    if (owner->hooks.download_finished) owner->hooks.download_finished(download_url(download), false);
    g_signal_handlers_disconnect_by_data(download, impl);
    g_object_unref(download);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    Impl* impl = w->impl;
    const std::string label = w->label;
    auto handler = w->handler;
    bool prevent = false;
    if (handler) prevent = handler(WindowEvent::CloseRequested);
    if (!prevent && impl->app_handler) prevent = impl->app_handler(label, WindowEvent::CloseRequested);
    return prevent ? TRUE : FALSE;
  }

  // Nothing the webview emits while it is torn down may reach a freed window record.
  static void disconnect(Win* w) {
    if (w->reload_source != 0) g_source_remove(w->reload_source);
    w->reload_source = 0;
    if (w->guard_timer != 0) g_source_remove(w->guard_timer);
    w->guard_timer = 0;
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    Impl* impl = w->impl;
    disconnect(w);
    const std::string label = w->label;
    auto handler = w->handler;
    for (auto it = impl->downloads.begin(); it != impl->downloads.end();)
      it = it->second.first == w ? impl->downloads.erase(it) : std::next(it);
    auto node = impl->windows.extract(label);  // keeps `w` alive until the handlers ran
    if (handler) handler(WindowEvent::Destroyed);
    if (impl->app_handler) impl->app_handler(label, WindowEvent::Destroyed);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkWindow* win = GTK_WINDOW(widget);
    if (!gtk_window_is_maximized(win)) {
      gtk_window_get_size(win, &w->geometry.width, &w->geometry.height);
      gtk_window_get_position(win, &w->geometry.x, &w->geometry.y);
      w->have_geometry = true;
    }
    return FALSE;
  }
};

std::shared_ptr<GtkApp> GtkApp::create(Options options) {
  return std::shared_ptr<GtkApp>(new GtkApp(std::move(options)));
}

GtkApp::GtkApp(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->main_thread = std::this_thread::get_id();
  set_local_schemes(impl_->options.local_schemes);
  impl_->status_items =
      std::make_unique<GtkStatusItems>(impl_->options.app_id, [this] { return on_main_thread(); });
  Impl* impl = impl_.get();
  impl_->app_menus = std::make_unique<GtkAppMenus>([impl] { return impl->gapp; }, *this);
}

StatusItems& GtkApp::status_items() { return *impl_->status_items; }
AppMenus& GtkApp::app_menus() { return *impl_->app_menus; }

GtkApp::~GtkApp() {
  for (auto& [label, w] : impl_->windows) {
    Impl::disconnect(w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->gapp) g_object_unref(impl_->gapp);
}

int GtkApp::run(Launch launch) {
  impl_->launch = std::move(launch);
  if (!g_application_id_is_valid(impl_->options.app_id.c_str())) {
    log("app", "not a valid application id: {}", impl_->options.app_id);
    return 1;
  }
  impl_->gapp = gtk_application_new(impl_->options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->gapp, "command-line",
                   G_CALLBACK(+[](GApplication* gapp, GApplicationCommandLine* cmd, gpointer data) -> int {
                     auto* impl = static_cast<Impl*>(data);
                     try {
                       if (!g_application_command_line_get_is_remote(cmd)) {
                         if (!impl->setup_done) {
                           impl->setup_done = true;
                           g_application_hold(gapp);
                           if (impl->launch.setup) impl->launch.setup();
                         }
                         return 0;
                       }
                       int argc = 0;
                       char** argv = g_application_command_line_get_arguments(cmd, &argc);
                       std::vector<std::string> args(argv, argv + argc);
                       g_strfreev(argv);
                       const char* cwd = g_application_command_line_get_cwd(cmd);
                       if (impl->launch.second_launch) impl->launch.second_launch(std::move(args), cwd ? cwd : "");
                     } catch (const std::exception& e) {
                       log("app", "launch handling failed: {}", e.what());
                     }
                     return 0;
                   }),
                   impl_.get());
  g_signal_connect(impl_->gapp, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->launch.reopen) impl->launch.reopen();
                   }),
                   impl_.get());
  std::vector<char*> argv;
  for (auto& a : impl_->options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<guint> signal_sources;
  if (impl_->options.quit_on_signals) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      signal_sources.push_back(g_unix_signal_add(sig, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                                                   static_cast<GtkApp*>(data)->quit(0);
                                                   return G_SOURCE_CONTINUE;
                                                 }),
                                                 this));
  }
  int status = g_application_run(G_APPLICATION(impl_->gapp), static_cast<int>(argv.size() - 1), argv.data());
  // The signals stay handled until the process ends: removing their sources would give them back
  // their default action while the program still finishes. From now on they change nothing.
  for (guint id : signal_sources)
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id))
      g_source_set_callback(source, G_SOURCE_FUNC(+[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }), nullptr,
                            nullptr);
  return impl_->quit_code.value_or(status);
}

bool GtkApp::is_primary() const { return impl_->setup_done; }

GApplication* GtkApp::gapplication() const { return impl_->gapp ? G_APPLICATION(impl_->gapp) : nullptr; }

namespace {

void enqueue(const std::shared_ptr<PostQueue>& queue, std::function<void()> fn) {
  auto& q = *queue;
  std::lock_guard g(q.mutex);
  q.tasks.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<PostQueue>(queue), nullptr);
  }
}

}  // namespace

void GtkApp::post(std::function<void()> fn) { enqueue(impl_->queue, std::move(fn)); }

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

namespace {
Status not_main() { return Error{"not on the main thread"}; }
}  // namespace

Status GtkApp::create_window(WindowOptions o) {
  if (!on_main_thread()) return not_main();
  if (impl_->find(o.label)) return Error{"a window labelled " + o.label + " already exists"};
  if (!gtk_init_check(nullptr, nullptr)) return Error{"no display"};
  auto w = std::make_unique<Impl::Win>();
  w->impl = impl_.get();
  w->label = o.label;
  w->local_scheme = local_scheme_of(o.url);
  w->hooks = o.hooks;
  w->first_url = o.url;
  w->frame_key = new_top_frame_key();
  if (o.navigation_guard) {
    // Without the extension nothing would judge the top frame: no guarded window then.
    const std::string dir = impl_->web_extension_dir();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::exists(std::filesystem::path(dir) / kWebExtensionFile, ec))
      return Error{std::string(kMissingWebExtension)};
    w->guard = *o.navigation_guard;
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, const char* world) {
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* s = world != nullptr
                              ? webkit_user_script_new_for_world(source.c_str(), frames, start, world, nullptr, nullptr)
                              : webkit_user_script_new(source.c_str(), frames, start, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  // The key and the handler live in the bridge's own world; the page's world gets only the
  // forwarding side.
  add_script(bridge_script(w->frame_key), kBridgeWorld);
  add_script(page_bridge_script(), nullptr);
  for (const auto& s : o.init_scripts) add_script(s, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(kBridgeHandler).c_str(),
                                                                         kBridgeWorld);
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(Impl::on_message), w.get());

  GObject* view_obj;
  if (!w->local_scheme.empty())
    view_obj = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context(), "user-content-manager",
                                     ucm, "default-content-security-policy",
                                     impl_->options.local_page_csp.empty() ? local_page_csp().c_str()
                                                                           : impl_->options.local_page_csp.c_str(),
                                     nullptr));
  else
    view_obj = G_OBJECT(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context(), "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  w->view = WEBKIT_WEB_VIEW(view_obj);
  if (o.user_agent) webkit_settings_set_user_agent(webkit_web_view_get_settings(w->view), o.user_agent->c_str());
  if (w->guard) disable_link_preconnect(webkit_web_view_get_settings(w->view));

  const bool registered = impl_->gapp && g_application_get_is_registered(G_APPLICATION(impl_->gapp));
  // A window with the menu bar is an application window: it shows the application's menu.
  GtkWidget* window = o.menu_bar && registered ? gtk_application_window_new(impl_->gapp)
                                               : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  if (registered) gtk_application_add_window(impl_->gapp, w->window);
  gtk_window_set_title(w->window, o.title.c_str());
  gtk_window_set_default_size(w->window, o.width, o.height);
  if (o.min_size) {
    GdkGeometry hints{};
    hints.min_width = o.min_size->first;
    hints.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (o.centered) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(w->window, o.always_on_top);
  gtk_window_set_resizable(w->window, o.resizable);
  if (!o.minimizable && !o.maximizable) gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_DIALOG);
  // A dialog type alone still gets both buttons from many window managers: say it outright.
  if (!o.minimizable || !o.maximizable)
    g_signal_connect_data(window, "realize", G_CALLBACK(offer_wm_functions),
                          new WmOffer{o.resizable, o.minimizable, o.maximizable}, free_wm_offer, G_CONNECT_AFTER);
  if (o.restore_state) {
    if (auto s = WindowStateFile(impl_->state_file()).load(o.label)) {
      gtk_window_set_default_size(w->window, s->width, s->height);
      gtk_window_move(w->window, s->x, s->y);
      if (s->maximized) gtk_window_maximize(w->window);
      w->geometry = *s;
      w->have_geometry = true;
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), w.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(Impl::on_configure), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(Impl::on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(Impl::on_load_changed), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(Impl::on_load_failed), w.get());
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(Impl::on_user_message), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), w.get());
  if (w->guard) {
    // Web processes that start from now on learn of the page from their start-up data; those
    // already running, from this message.
    WebKitUserMessage* message = webkit_user_message_new(
        kGuardPageMessage, g_variant_new("(ts)", webkit_web_view_get_page_id(w->view), w->guard->c_str()));
    webkit_web_context_send_message_to_all_extensions(impl_->web_context(), message);
  }
  g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);

  Impl::Win* raw = w.get();
  raw->on_guard = std::move(o.on_guard);
  impl_->windows.emplace(o.label, std::move(w));
  if (raw->guard && !impl_->guard_running) {
    raw->guard_timer = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kGuardReadyLimit).count()),
                                     &Impl::on_guard_late, raw);
    Impl::load_placeholder(raw);
  } else if (raw->guard && raw->on_guard) {
    // Told from the event loop, as when the guard starts later: the caller has not seen the
    // window's creation end yet.
    Impl* impl = impl_.get();
    post([impl, label = o.label] {
      Impl::Win* win = impl->find(label);
      if (!win) return;
      auto done = win->on_guard;
      if (!done(true)) return;
      if ((win = impl->find(label)) != nullptr) webkit_web_view_load_uri(win->view, win->first_url.c_str());
    });
  } else {
    webkit_web_view_load_uri(raw->view, o.url.c_str());
  }
  if (o.visible) {
    gtk_widget_show(window);
    if (o.focus) {
      gtk_window_present(raw->window);
      gtk_widget_grab_focus(GTK_WIDGET(raw->view));
    }
  }
  return {};
}

bool GtkApp::has_window(std::string_view label) const { return on_main_thread() && impl_->find(label); }

std::vector<std::string> GtkApp::window_labels() const {
  std::vector<std::string> out;
  if (!on_main_thread()) return out;
  for (auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

#define OMBRIX_WINDOW_OP(label)                                                  \
  if (!on_main_thread()) return not_main();                                      \
  Impl::Win* w = impl_->find(label);                                             \
  if (!w) return Error{"window not found: " + std::string(label)};

Status GtkApp::show_window(std::string_view label) {
  OMBRIX_WINDOW_OP(label)
  gtk_widget_show(GTK_WIDGET(w->window));
  return {};
}
Status GtkApp::hide_window(std::string_view label) {
  OMBRIX_WINDOW_OP(label)
  gtk_widget_hide(GTK_WIDGET(w->window));
  return {};
}
Status GtkApp::unminimize_window(std::string_view label) {
  OMBRIX_WINDOW_OP(label)
  gtk_window_deiconify(w->window);
  return {};
}
Status GtkApp::focus_window(std::string_view label) {
  OMBRIX_WINDOW_OP(label)
  gtk_window_present(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}
Status GtkApp::close_window(std::string_view label) {
  OMBRIX_WINDOW_OP(label)
  (void)w;
  // Done from the event loop, as a close button would, so that a page's own command may close
  // its window; and done by hand, because the toolkit ignores a close of a window never shown.
  Impl* impl = impl_.get();
  post([impl, l = std::string(label)] {
    Impl::Win* win = impl->find(l);
    if (!win) return;
    if (!Impl::on_delete(GTK_WIDGET(win->window), nullptr, win)) gtk_widget_destroy(GTK_WIDGET(win->window));
  });
  return {};
}
Status GtkApp::navigate(std::string_view label, std::string_view url) {
  OMBRIX_WINDOW_OP(label)
  if (w->guard && w->guard_timer != 0) {
    w->pending_url = std::string(url);
    return {};
  }
  webkit_web_view_load_uri(w->view, std::string(url).c_str());
  return {};
}
Status GtkApp::set_window_event_handler(std::string_view label, std::function<bool(WindowEvent)> handler) {
  OMBRIX_WINDOW_OP(label)
  w->handler = std::move(handler);
  return {};
}
Status GtkApp::save_window_state(std::string_view label) {
  OMBRIX_WINDOW_OP(label)
  WindowState s = w->geometry;
  if (!w->have_geometry) {
    gtk_window_get_size(w->window, &s.width, &s.height);
    gtk_window_get_position(w->window, &s.x, &s.y);
  }
  s.maximized = gtk_window_is_maximized(w->window);
  return WindowStateFile(impl_->state_file()).save(label, s);
}
#undef OMBRIX_WINDOW_OP

std::optional<std::string> GtkApp::window_url(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  const char* u = webkit_web_view_get_uri(w->view);
  // While a refused load fails, the view names the guard's stand-in address: the page is the
  // one it had.
  if (u && w->guard && std::string_view(u).starts_with(std::string(kGuardRefusedScheme) + ":")) return w->committed_url;
  return std::string(u ? u : "");
}

std::optional<bool> GtkApp::window_visible(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
}

void GtkApp::set_app_window_event_handler(std::function<bool(std::string_view, WindowEvent)> handler) {
  impl_->app_handler = std::move(handler);
}
void GtkApp::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void GtkApp::set_access_gate(AccessGate gate) { impl_->gate = std::move(gate); }

void GtkApp::emit(std::string_view event, nlohmann::json payload) {
  std::string e(event);
  Impl* impl = impl_.get();
  post([impl, e, payload = std::move(payload)] {
    const std::string script = event_script(e, payload);
    for (auto& [label, w] : impl->windows)
      if (w->subs.count(e))
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto it = impl->listeners.find(e);
    if (it == impl->listeners.end()) return;
    auto handlers = it->second;
    for (auto& h : handlers) h(payload);
  });
}

void GtkApp::listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) {
  impl_->listeners[std::string(event)].push_back(std::move(handler));
}

void GtkApp::register_scheme(std::string_view scheme, SchemeHandler handler) {
  auto h = std::make_shared<SchemeHandler>(std::move(handler));
  impl_->schemes.emplace_back(std::string(scheme), h);
  if (impl_->context) {
    impl_->register_scheme(std::string(scheme), h);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl_->context),
                                                          std::string(scheme).c_str());
  }
}

void GtkApp::cookies_for_url(std::string_view url, std::function<void(Result<std::vector<Cookie>>)> done) {
  std::string u(url);
  Impl* impl = impl_.get();
  post([impl, u, done = std::move(done)]() mutable {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(impl->web_context());
    WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(manager);
    auto* cb = new std::function<void(Result<std::vector<Cookie>>)>(std::move(done));
    webkit_cookie_manager_get_cookies(
        cm, u.c_str(), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::vector<Cookie>>)>> cb(
              static_cast<std::function<void(Result<std::vector<Cookie>>)>*>(data));
          GError* err = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &err);
          if (err) {
            (*cb)(Error{take_error(err)});
            return;
          }
          std::vector<Cookie> out;
          for (GList* l = list; l; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            auto s = [](const char* v) { return std::string(v ? v : ""); };
            out.push_back({s(soup_cookie_get_name(c)), s(soup_cookie_get_value(c)), s(soup_cookie_get_domain(c)),
                           s(soup_cookie_get_path(c))});
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*cb)(std::move(out));
        },
        cb);
  });
}

namespace {

// The waiting of a deliberate dialog: its buttons come alive once it has been active for a second.
struct Deliberate {
  GtkDialog* dialog = nullptr;
  guint timer = 0;
  bool ready = false;
  bool focused_once = false;
  std::set<guint> held;  // keys pressed while not ready, until released
};

constexpr guint kDeliberateDelayMs = 1000;

void deliberate_set(Deliberate* state, bool ready) {
  state->ready = ready;
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_OK, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT})
    gtk_dialog_set_response_sensitive(state->dialog, response, ready);
  if (ready && !state->focused_once) {
    // The refusing button takes focus first, so that Enter refuses.
    state->focused_once = true;
    for (int response : {GTK_RESPONSE_NO, GTK_RESPONSE_REJECT})
      if (GtkWidget* no = gtk_dialog_get_widget_for_response(state->dialog, response)) {
        gtk_widget_grab_focus(no);
        break;
      }
  }
}

void deliberate_settle(Deliberate* state) {
  const bool active = gtk_window_is_active(GTK_WINDOW(state->dialog)) && gtk_widget_get_mapped(GTK_WIDGET(state->dialog));
  if (!active) {
    if (state->timer) g_source_remove(state->timer);
    state->timer = 0;
    if (state->ready) deliberate_set(state, false);
    return;
  }
  if (state->ready || state->timer) return;
  state->timer = g_timeout_add(kDeliberateDelayMs, +[](gpointer data) -> gboolean {
    auto* state = static_cast<Deliberate*>(data);
    state->timer = 0;
    if (gtk_window_is_active(GTK_WINDOW(state->dialog))) deliberate_set(state, true);
    return G_SOURCE_REMOVE;
  }, state);
}

gboolean scroll_by_key(GtkWidget* self, GdkEventKey* e, gpointer) {
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(self));
  const double value = gtk_adjustment_get_value(adj);
  const double step = gtk_adjustment_get_step_increment(adj);
  const double page = gtk_adjustment_get_page_increment(adj);
  double to = value;
  switch (e->keyval) {
    case GDK_KEY_Up: case GDK_KEY_KP_Up: to = value - step; break;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: to = value + step; break;
    case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: to = value - page; break;
    case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: to = value + page; break;
    case GDK_KEY_Home: to = gtk_adjustment_get_lower(adj); break;
    case GDK_KEY_End: to = gtk_adjustment_get_upper(adj); break;
    default: return FALSE;
  }
  gtk_adjustment_set_value(adj, to);  // clamped to the range
  return TRUE;
}

// Bounds the dialog's text in a scrolling box and holds its buttons back (see MessageDialog).
void make_deliberate(GtkWidget* dlg, const std::string& text) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg));
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // Wide enough to read (a box that never scrolls sideways takes its width from its text, which
  // wraps anywhere), and never taller than a bound.
  gtk_widget_set_size_request(scroller, 460, -1);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 200);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 320);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  // The text wraps anywhere and gets no hyphen where a word breaks: a hyphen that is not in the
  // text could change what a command reads as.
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  gtk_widget_set_margin_start(label, 6);
  gtk_widget_set_margin_end(label, 6);
  gtk_container_add(GTK_CONTAINER(scroller), label);
  // The box takes focus and scrolls with the arrow, page, Home and End keys.
  gtk_widget_set_can_focus(scroller, TRUE);
  g_signal_connect(scroller, "key-press-event", G_CALLBACK(scroll_by_key), nullptr);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_widget_show_all(scroller);
  gtk_window_set_resizable(GTK_WINDOW(dlg), TRUE);

  auto* state = new Deliberate{GTK_DIALOG(dlg)};
  deliberate_set(state, false);
  g_signal_connect(dlg, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     deliberate_settle(static_cast<Deliberate*>(data));
                   }),
                   state);
  g_signal_connect(dlg, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     deliberate_settle(static_cast<Deliberate*>(data));
                     return FALSE;
                   }),
                   state);
  // Keys: none acts before the dialog is ready, and one held since then does not act after.
  g_signal_connect(dlg, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                     auto* state = static_cast<Deliberate*>(data);
                     if (!state->ready) {
                       state->held.insert(e->keyval);
                       return TRUE;
                     }
                     return state->held.count(e->keyval) ? TRUE : FALSE;
                   }),
                   state);
  g_signal_connect(dlg, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                     auto* state = static_cast<Deliberate*>(data);
                     const bool was_held = state->held.erase(e->keyval) > 0;
                     return !state->ready || was_held ? TRUE : FALSE;
                   }),
                   state);
  g_signal_connect(dlg, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* state = static_cast<Deliberate*>(data);
                     if (state->timer) g_source_remove(state->timer);
                     delete state;
                   }),
                   state);
}

}  // namespace

void GtkApp::message_dialog(MessageDialog d, std::function<void(DialogAnswer)> done) {
  post([d = std::move(d), done = std::move(done)]() mutable {
    GtkMessageType type = d.level == DialogLevel::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = GTK_BUTTONS_NONE;
    if (d.buttons == DialogButtons::Ok) buttons = GTK_BUTTONS_OK;
    if (d.buttons == DialogButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
    // Plain text: "%s" keeps the texts from being read as format or markup.
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                            d.title.c_str());
    if (!d.deliberate) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    if (d.buttons == DialogButtons::OkCancelCustom)
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label.c_str(), GTK_RESPONSE_REJECT);
    if (d.buttons == DialogButtons::OkCustom || d.buttons == DialogButtons::OkCancelCustom)
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
    if (d.deliberate) make_deliberate(dlg, d.text);
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    auto* cb = new std::function<void(DialogAnswer)>(std::move(done));
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
          auto* cb = static_cast<std::function<void(DialogAnswer)>*>(data);
          bool yes = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
          auto fn = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(self));
          if (fn) fn(yes ? DialogAnswer::Yes : DialogAnswer::No);
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(DialogAnswer)>*>(data); },
        GConnectFlags(0));
    if (d.deliberate)
      gtk_window_present(GTK_WINDOW(dlg));  // asks for focus: its delay starts once it has it
    else
      gtk_widget_show(dlg);
  });
}

namespace {

void run_chooser(GtkFileChooserAction action, std::string title, std::string name, std::string folder,
                 std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), nullptr, action, nullptr, nullptr);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  }
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, int response, gpointer data) {
                     std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                         static_cast<std::function<void(std::optional<std::string>)>*>(data));
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self));
                       if (p) path = p;
                       g_free(p);
                     }
                     g_object_unref(self);
                     (*cb)(std::move(path));
                   }),
                   cb);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkApp::save_file_dialog(SaveFileDialog d, std::function<void(std::optional<std::string>)> done) {
  post([d = std::move(d), done = std::move(done)]() mutable {
    run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, d.title, d.file_name, d.start_folder, std::move(done));
  });
}

void GtkApp::pick_folder_dialog(std::string title, std::function<void(std::optional<std::string>)> done) {
  post([title = std::move(title), done = std::move(done)]() mutable {
    run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", "", std::move(done));
  });
}

Status GtkApp::notify(std::string_view title, std::string_view body) {
  Status result;
  std::string t(title), b(body);
  Impl* impl = impl_.get();
  post_and_wait([&] {
    if (!impl->notify_ready) {
      if (!notify_init(impl->options.app_name.c_str())) {
        result = Error{"the notification service cannot be reached"};
        return;
      }
      impl->notify_ready = true;
    }
    // The summary is plain text to every notification service; the body is read as markup only
    // where the service says so, and only there is it escaped.
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c != nullptr; c = c->next)
      if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    char* eb = markup ? g_markup_escape_text(b.c_str(), -1) : g_strdup(b.c_str());
    NotifyNotification* n = notify_notification_new(t.c_str(), eb, nullptr);
    g_free(eb);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) result = Error{take_error(err)};
    g_object_unref(n);
  });
  return result;
}

Status GtkApp::open_url(std::string_view url) {
  Status result;
  std::string u(url);
  post_and_wait([&] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) result = Error{take_error(err)};
  });
  return result;
}

std::vector<std::string> GtkApp::args() const { return impl_->options.args; }

Result<bool> GtkApp::autostart_enabled() {
  const auto& o = impl_->options;
  if (o.autostart_dir.empty()) return XdgAutostart(o.app_id, o.app_name).is_enabled();
  return XdgAutostart(o.app_id, o.app_name, executable_path(), o.autostart_dir).is_enabled();
}

Status GtkApp::enable_autostart() {
  const auto& o = impl_->options;
  if (o.autostart_dir.empty()) return XdgAutostart(o.app_id, o.app_name).enable();
  return XdgAutostart(o.app_id, o.app_name, executable_path(), o.autostart_dir).enable();
}

std::string GtkApp::data_dir() const { return impl_->data_dir(); }
std::string GtkApp::config_dir() const { return impl_->config_dir(); }

void GtkApp::quit(int code) {
  Impl* impl = impl_.get();
  post([impl, code] {
    if (impl->quit_started) return;
    impl->quit_started = true;
    impl->quit_code = code;
    auto finish = [impl] {
      if (impl->gapp) {
        if (impl->setup_done) g_application_release(G_APPLICATION(impl->gapp));
        g_application_quit(G_APPLICATION(impl->gapp));
      }
    };
    if (!impl->launch.quitting) {
      finish();
      return;
    }
    // The loop ends only after `quitting` returns; run() cannot return (nor the application go)
    // before that.
    auto queue = impl->queue;
    auto ending = impl->launch.quitting;
    try {
      std::thread([queue, ending, finish] {
        try {
          ending();
        } catch (const std::exception& e) {
          log("app", "quitting failed: {}", e.what());
        } catch (...) {
          log("app", "quitting failed: unknown error");
        }
        enqueue(queue, finish);
      }).detach();
    } catch (const std::system_error&) {
      log("app", "quitting without its thread: failed to spawn thread");
      finish();
    }
  });
}

void GtkApp::terminate_web_process_for_tests(std::string_view label) {
  if (Impl::Win* w = impl_->find(label)) webkit_web_view_terminate_web_process(w->view);
}

void GtkApp::run_script(std::string_view label, std::string_view script,
                        std::function<void(Result<std::string>)> done) {
  Impl::Win* w = impl_->find(label);
  if (!w) {
    done(Error{"window not found: " + std::string(label)});
    return;
  }
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, std::string(script).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          (*cb)(Error{take_error(err)});
          return;
        }
        char* text = jsc_value_to_json(v, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(v);
        (*cb)(std::move(out));
      },
      cb);
}

}  // namespace ombrix::platform
