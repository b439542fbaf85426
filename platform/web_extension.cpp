// The web process extension that applies the navigation guard (web_guard.hpp). WebKit loads it
// into every web process of the application's web context; it watches only the pages of
// guarded windows, whose ids and guard data the application hands over when each process starts
// and when a guarded window is created.
//
// Threads: the web process calls everything here on its main thread; the table of guarded pages
// has no other user.

#include "web_guard.hpp"

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

std::map<std::uint64_t, std::string>& guarded_pages() {
  static auto* pages = new std::map<std::uint64_t, std::string>;  // lives as long as the process
  return *pages;
}

// The address of each guarded page's latest top-frame request, so that a redirect of it is known
// for the top frame's even where no fetch metadata says so.
std::map<std::uint64_t, std::string>& top_requests() {
  static auto* uris = new std::map<std::uint64_t, std::string>;
  return *uris;
}

void add_guarded_pages(GVariant* list) {
  if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(ts)"))) return;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  guint64 id = 0;
  const char* data = nullptr;
  while (g_variant_iter_next(&iter, "(t&s)", &id, &data)) guarded_pages()[id] = data;
}

// Whether the request loads the top frame's document. A web navigation to a secure address says
// so in its fetch metadata (a frame's says "iframe", a subresource's "image", "empty", ...).
// Without it (another scheme, a plain http address) it is the top frame's when the page's address
// already is the address being loaded, which the page takes on as its top frame starts a load,
// or when it redirects the top frame's latest request.
bool is_top_frame_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                           std::string_view uri) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest != nullptr) return g_ascii_strcasecmp(dest, "document") == 0;
  const char* page_uri = webkit_web_page_get_uri(page);
  if (page_uri != nullptr && uri == page_uri) return true;
  if (redirected == nullptr) return false;
  const char* from_c = webkit_uri_response_get_uri(redirected);
  const std::string_view from = from_c != nullptr ? from_c : "";
  auto last = top_requests().find(webkit_web_page_get_id(page));
  return (page_uri != nullptr && from == page_uri) || (last != top_requests().end() && from == last->second);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  auto it = guarded_pages().find(webkit_web_page_get_id(page));
  if (it == guarded_pages().end()) return FALSE;
  const char* uri_c = webkit_uri_request_get_uri(request);
  const std::string uri = uri_c != nullptr ? uri_c : "";
  if (!is_top_frame_document(page, request, redirected, uri)) return FALSE;
  top_requests()[it->first] = uri;
  if (ombrix::platform::guard_allows(uri, it->second)) return FALSE;
  // Refused: the request never leaves, the load fails and the page stays; the application
  // decides what happens instead (the system's handler, a log line).
  WebKitUserMessage* message =
      webkit_user_message_new(ombrix::platform::kGuardRefusedMessage, g_variant_new_string(uri.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  webkit_uri_request_set_uri(request, (std::string(ombrix::platform::kGuardRefusedScheme) + ":").c_str());
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), ombrix::platform::kGuardPageMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) {
    guint64 id = 0;
    const char* data = nullptr;
    g_variant_get(params, "(t&s)", &id, &data);
    guarded_pages()[id] = data;
  }
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              GVariant* data) {
  add_guarded_pages(data);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  // The application loads a guarded window's address only after this: a file that is there but
  // cannot be loaded would otherwise leave its windows without a guard.
  webkit_web_extension_send_message_to_context(
      extension, webkit_user_message_new(ombrix::platform::kGuardReadyMessage, nullptr), nullptr, nullptr, nullptr);
}
