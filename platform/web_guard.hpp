#pragma once

#include <string_view>

// The navigation guard of a window: its top frame's navigations are judged on the address being
// loaded, in the web process, before any request for it leaves the program. The engine's
// navigation policy in this process cannot tell a top-frame navigation from a frame's, and by
// the time a load is reported here its request has gone; the web process extension
// (web_extension.cpp) sees every request before it is sent and knows the top frame's document.
namespace ombrix::platform {

// The extension's file, in the folder GtkApp::Options::web_extension_dir names.
inline constexpr std::string_view kWebExtensionFile = "libombrix-webext.so";

// A refused top-frame load is turned into a load of this scheme, which fails at once in the
// application: a cancelled request would make the engine put an empty document in the page's
// place, a failed load leaves the page as it was.
inline constexpr const char* kGuardRefusedScheme = "ombrixrefused";

// User messages between the two processes.
inline constexpr const char* kGuardPageMessage = "ombrix-guard-page";    // to the extensions: (page id, data)
inline constexpr const char* kGuardRefusedMessage = "ombrix-refused";  // to the view: (address)
// To the application, once the extension has loaded in a web process: the guard runs.
inline constexpr const char* kGuardReadyMessage = "ombrix-guard-ready";

// Whether a guarded top frame may load `url`; `guard_data` is the text the window's options
// gave. Defined by the program and linked into the extension; it must be pure (no state, no
// side effects), since it runs inside the web process.
bool guard_allows(std::string_view url, std::string_view guard_data);

}  // namespace ombrix::platform
