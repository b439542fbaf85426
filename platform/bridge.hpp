#pragma once

#include "app.hpp"
#include "result.hpp"

#include <set>
#include <string>
#include <string_view>

namespace ombrix::platform {

// The page side of the bridge, in two parts injected at document start into the top frame of
// every webview. The page's world gets `page_bridge_script`: window.ombrix.invoke(command, args)
// -> promise, window.ombrix.listen(event, handler) -> promise of an unlisten function. It hands
// each call as text to `bridge_script`, which runs in the script world `kBridgeWorld`, where
// no page script reaches: only that world has the script-message handler `kBridgeHandler`. It
// posts JSON text {"cmd", "args", "frame"} and every reply is {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}.
//
// "frame" carries `top_frame_key`, a random text of the window that only the bridge's world of
// the top frame holds, so a message without it came from anywhere else.
inline constexpr std::string_view kBridgeHandler = "ombrix";
inline constexpr const char* kBridgeWorld = "ombrix-bridge";
// A script expression: a function (text, limit) giving the UTF-8 bytes the text takes, counted
// where it lies and stopped past `limit`; an unpaired surrogate counts as its replacement's three.
extern const char kUtf8LengthScript[];
std::string bridge_script(std::string_view top_frame_key);
const std::string& page_bridge_script();
// A fresh key for a window.
std::string new_top_frame_key();

// The largest bridge message read; a larger one is refused before it is parsed (the largest
// argument a page has reason to send is far smaller).
inline constexpr std::size_t kMaxBridgeMessage = 4 * 1024 * 1024;

// Reads one posted message: refused when larger than kMaxBridgeMessage, not JSON text, or not
// from the top frame's document (its "frame" is not `top_frame_key`).
Result<nlohmann::json> read_message(std::string_view text, std::string_view top_frame_key);

// How a command name appears in an error text: at most a short prefix of it.
std::string shown_name(std::string_view command);

// The bridge's own commands (granted like any framework command).
inline constexpr std::string_view kListenKey = "plugin:event|listen";
inline constexpr std::string_view kUnlistenKey = "plugin:event|unlisten";

// The events one page has subscribed to; cleared whenever a new page loads.
using Subscriptions = std::set<std::string, std::less<>>;

// Handles one message that a page posted: reads {"cmd", "args"}, asks the gate, runs the
// bridge's own listen/unlisten on `subs`, or hands the invocation to `handler`. `window_label`
// and `page_url` come from the webview that received the message. Always answers through
// `responder` exactly once.
void dispatch_message(const nlohmann::json& message, std::string_view window_label,
                      std::string_view page_url, const AccessGate& gate, const CommandHandler& handler,
                      Subscriptions& subs, Responder& responder);

// The script that hands an event to the listeners of one page.
std::string event_script(std::string_view event, const nlohmann::json& payload);

// Whether `url` belongs to one of the program's local schemes (the local origin scheme and the
// two custom page schemes), and which.
std::string local_scheme_of(std::string_view url);
void set_local_schemes(std::vector<std::string> schemes);

// The content-security policy of every local page: its own scheme only, no frames, no plugins,
// no outside connections.
const std::string& local_page_csp();

}  // namespace ombrix::platform
