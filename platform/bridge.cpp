#include "bridge.hpp"

#include "jsonrec.hpp"
#include "text.hpp"
#include "url.hpp"

#include <sys/random.h>

#include <algorithm>
#include <mutex>

namespace ombrix::platform {
namespace {

std::mutex& schemes_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::string>& schemes() {
  static auto* s = new std::vector<std::string>;
  return *s;
}

std::string read_event_name(const nlohmann::json& args) {
  auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string new_top_frame_key() {
  unsigned char bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for the bridge key");
    }
    done += static_cast<size_t>(n);
  }
  return text::hex(bytes, sizeof bytes);
}

const char kUtf8LengthScript[] = R"JS((function (s, limit) {
  var n = 0;
  for (var i = 0; i < s.length && n <= limit; i++) {
    var c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}))JS";

std::string bridge_script(std::string_view top_frame_key) {
  // Runs in the bridge's own script world: nothing here is reachable from the page's scripts,
  // which share only the document with it. Calls arrive as text events from the page's side;
  // an oversized one is answered without being read or posted.
  static const std::string head = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrix;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var doc = document;
  var limit = )JS";
  static const std::string middle = R"JS(;
  var key = )JS";
  static const std::string length_head = R"JS(;
  var utf8Length = )JS";
  static const std::string tail = R"JS(;
  function answer(id, reply) {
    doc.dispatchEvent(new CustomEvent("ombrix-bridge-reply", {detail: stringify({id: id, reply: reply})}));
  }
  doc.addEventListener("ombrix-bridge-call", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    var colon = text.indexOf(":");
    if (colon < 1 || colon > 16) return;
    var id = text.slice(0, colon);
    if (text.length - colon - 1 > limit) {
      answer(id, {ok: false, error: "bridge message too large (over " + limit + " bytes)"});
      return;
    }
    var call;
    try { call = parse(text.slice(colon + 1)); } catch (e) { call = null; }
    if (!call || typeof call !== "object") {
      answer(id, {ok: false, error: "invalid bridge message"});
      return;
    }
    // What is posted is written anew, and may be far longer than what came (a number, an escape):
    // measured as the UTF-8 bytes the application reads, and refused here past the limit.
    var out = stringify({cmd: call.cmd, args: call.args, frame: key});
    if (typeof out !== "string" || utf8Length(out, limit) > limit) {
      answer(id, {ok: false, error: "bridge message too large (over " + limit + " bytes)"});
      return;
    }
    post(out).then(function (reply) {
      answer(id, reply);
    }, function (e) {
      answer(id, {ok: false, error: String(e)});
    });
  }, true);
})();)JS";
  return head + std::to_string(kMaxBridgeMessage) + middle + nlohmann::json(std::string(top_frame_key)).dump() +
         length_head + kUtf8LengthScript + tail;
}

const std::string& page_bridge_script() {
  // The page's side holds no key and no handler: it only hands text to the bridge's world and
  // takes the answers back, so a page that hooks its own objects learns nothing it did not send.
  static const std::string script = R"JS((function () {
  if (window.ombrix) return;
  var doc = document;
  var pending = Object.create(null);
  var next = 0;
  var listeners = Object.create(null);
  doc.addEventListener("ombrix-bridge-reply", function (event) {
    if (typeof event.detail !== "string") return;
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    var waiting = message && pending[message.id];
    if (!waiting) return;
    delete pending[message.id];
    var reply = message.reply;
    if (reply && reply.ok === true) waiting.resolve(reply.value);
    else waiting.reject((reply && typeof reply.error === "string") ? reply.error : "bridge: bad reply");
  }, true);
  function call(cmd, args) {
    if (args === undefined || args === null) args = {};
    var text;
    try {
      text = JSON.stringify({cmd: String(cmd), args: args});
    } catch (e) {
      return Promise.reject("invalid args for command: " + e);
    }
    var id = String(++next);
    return new Promise(function (resolve, reject) {
      pending[id] = {resolve: resolve, reject: reject};
      doc.dispatchEvent(new CustomEvent("ombrix-bridge-call", {detail: id + ":" + text}));
    });
  }
  function deliver(event, payload) {
    var list = listeners[event];
    if (!list) return;
    list.slice().forEach(function (h) {
      try { h({event: event, payload: payload}); } catch (e) { console.error(e); }
    });
  }
  function listen(event, h) {
    event = String(event);
    if (typeof h !== "function") return Promise.reject("listen: handler is not a function");
    return call("plugin:event|listen", {event: event}).then(function () {
      (listeners[event] = listeners[event] || []).push(h);
      return function () {
        var list = listeners[event] || [];
        var i = list.indexOf(h);
        if (i >= 0) list.splice(i, 1);
        if (list.length === 0) {
          delete listeners[event];
          return call("plugin:event|unlisten", {event: event});
        }
        return Promise.resolve();
      };
    });
  }
  Object.defineProperty(window, "__ombrixDeliver", {value: deliver, writable: false, configurable: false});
  Object.defineProperty(window, "ombrix", {
    value: Object.freeze({invoke: call, listen: listen}), writable: false, configurable: false
  });
})();)JS";
  return script;
}

Result<nlohmann::json> read_message(std::string_view text, std::string_view top_frame_key) {
  if (text.size() > kMaxBridgeMessage)
    return Error{"bridge message too large (" + std::to_string(text.size()) + " bytes)"};
  // Bounded in depth: a page may post four megabytes of "[" to exhaust the stack.
  nlohmann::json message = jsonrec::parse_bounded(text);
  if (message.is_discarded() || !message.is_object()) return Error{"invalid bridge message"};
  auto frame = message.find("frame");
  if (top_frame_key.empty() || frame == message.end() || !frame->is_string() ||
      frame->get_ref<const std::string&>() != top_frame_key)
    return Error{"bridge messages are answered for the top frame only"};
  return message;
}

std::string shown_name(std::string_view command) {
  constexpr std::size_t kShown = 64;
  if (text::char_count(command) <= kShown && text::is_valid_utf8(command)) return std::string(command);
  std::string valid = text::lossy_utf8(command.substr(0, std::min<std::size_t>(command.size(), kShown * 4)));
  return std::string(text::take_chars(valid, kShown)) + "…";
}

namespace {
constexpr std::size_t kMaxCommandName = 128;
}  // namespace

void dispatch_message(const nlohmann::json& message, std::string_view window_label,
                      std::string_view page_url, const AccessGate& gate, const CommandHandler& handler,
                      Subscriptions& subs, Responder& responder) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject("invalid bridge message");
    return;
  }
  Invocation inv;
  inv.command = message["cmd"].get<std::string>();
  // No command has a long name: such a one is refused at once and only its start is shown.
  if (inv.command.size() > kMaxCommandName) {
    responder.reject("Command " + shown_name(inv.command) + " not allowed by ACL");
    return;
  }
  inv.args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (inv.args.is_null()) inv.args = nlohmann::json::object();
  if (!inv.args.is_object()) {
    responder.reject("invalid args for command " + shown_name(inv.command) + ": expected an object");
    return;
  }
  inv.window_label = std::string(window_label);
  inv.page_url = std::string(page_url);

  if (!gate) {
    responder.reject("Command " + inv.command + " not allowed by ACL");
    return;
  }
  if (Status allowed = gate(inv.command, inv.window_label, inv.page_url); !allowed) {
    responder.reject(allowed.error());
    return;
  }
  if (inv.command == kListenKey || inv.command == kUnlistenKey) {
    std::string event = read_event_name(inv.args);
    if (event.empty()) {
      responder.reject("command " + inv.command + " missing required key event");
      return;
    }
    if (inv.command == kListenKey)
      subs.insert(event);
    else
      subs.erase(event);
    responder.resolve(nullptr);
    return;
  }
  if (inv.command.rfind("plugin:", 0) == 0) {
    responder.reject("Command " + inv.command + " not found");
    return;
  }
  if (!handler || !handler(inv, responder)) responder.reject("Command " + inv.command + " not found");
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  // ASCII-only JSON is a valid script literal.
  const auto lit = [](const nlohmann::json& v) { return v.dump(-1, ' ', true); };
  return "window.__ombrixDeliver && window.__ombrixDeliver(" + lit(nlohmann::json(std::string(event))) + ", " +
         lit(payload) + ");";
}

void set_local_schemes(std::vector<std::string> list) {
  std::lock_guard guard(schemes_lock());
  schemes() = std::move(list);
}

std::string local_scheme_of(std::string_view url) {
  // A URL that starts with another scheme is of none of them, told without the parser: the main
  // window's address is read before its first paint, and the parser's library is opened after it.
  if (const std::string_view lead = leading_scheme(url); !lead.empty()) {
    const auto same = [lead](const std::string& s) {
      return std::equal(lead.begin(), lead.end(), s.begin(), s.end(),
                        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    };
    std::lock_guard guard(schemes_lock());
    if (std::none_of(schemes().begin(), schemes().end(), same)) return {};
  }
  auto parsed = Url::parse(url);
  if (!parsed) return {};
  std::lock_guard guard(schemes_lock());
  for (const std::string& s : schemes())
    if (parsed->scheme == s) return s;
  return {};
}

const std::string& local_page_csp() {
  static const std::string csp =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self'; "
      "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'none'";
  return csp;
}

}  // namespace ombrix::platform
