#include "relay.hpp"

#include "child_process.hpp"
#include "computeruse_gate.hpp"
#include "computeruse_optin.hpp"
#include "consent_window.hpp"
#include "grants.hpp"
#include "guarded.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "pathsafe.hpp"
#include "pushclient.hpp"
#include "quit.hpp"
#include "relay_computeruse.hpp"
#include "relay_folder.hpp"
#include "relay_fs.hpp"
#include "relay_run.hpp"
#include "relay_send.hpp"
#include "relay_ws.hpp"
#include "sandbox.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "url.hpp"
#include "workspace.hpp"
#include "yoyo.hpp"

#include <sys/stat.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

namespace ombrix::relay {

namespace json_scan = ombrix_relay_core::json_scan;

std::atomic<bool> RUNNING{false};

namespace {

Guarded<Timings>& timing_store() {
  static auto& t = *new Guarded<Timings>;
  return t;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// ---- the relay thread ----

void relay_thread(platform::AppHandle app, DirectiveVerifier verifier) {
  try {
    const Timings t = timings();
    std::this_thread::sleep_for(t.start_delay);
    if (RUNNING.exchange(true)) return;
    NonceCache nonces(kNonceTtl);
    for (;;) {
      try {
        auto access = pushclient::access_and_device(*app);
        // An empty device id would skip the audience check: it is no enrolment.
        if (!access || access->device_id.empty()) {
          log("relay", "not authenticated yet (no device enrollment — log in first); retrying in {}s",
              std::chrono::duration_cast<std::chrono::seconds>(t.unauthenticated_retry).count());
          std::this_thread::sleep_for(t.unauthenticated_retry);
          continue;
        }
        Connection conn{*app, verifier, nonces, std::move(access->access_token), std::move(access->device_id)};
        run_stream(conn);
      } catch (const child_process::ThreadRefused&) {
        throw;
      } catch (const std::exception& e) {
        log("relay", "connection ended by an error: {}", e.what());
      }
      std::this_thread::sleep_for(t.reconnect);
    }
  } catch (const std::exception& e) {
    log("relay", "relay thread ended: {}", e.what());
  } catch (...) {
    log("relay", "relay thread ended: unknown error");
  }
}

}  // namespace

void set_timings_for_tests(Timings t) { timing_store().set(t); }

Timings timings() { return timing_store().get(); }

void spawn(platform::AppHandle app) { spawn(std::move(app), build::directive_pubkey); }

void spawn(platform::AppHandle app, std::string_view key_b64) {
  auto verifier = DirectiveVerifier::from_b64(key_b64);
  if (!verifier) {
    log("relay", "disabled (bad OMBRIX_DESKTOP_DIRECTIVE_PUBKEY: {})", ombrix_relay_core::message(verifier.error()));
    return;
  }
  log("relay", "enabled (verifying key loaded) — starting reverse-RPC client");
  try {
    std::thread(relay_thread, std::move(app), verifier.value()).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// ---- one connection ----

std::string stream_caps() {
  if (computeruse_optin::is_enabled() && computeruse_ready(relay_computeruse::readiness())) return "computer_use";
  return "";
}

std::string stream_url(std::string_view device_id, std::string_view device_name, std::string_view caps) {
  // The ids this program makes are hexadecimal; encoding keeps any other stored id from adding
  // query keys of its own.
  std::string url = settings::service().origin + "/api/v1/me/desktop/relay/stream?device_id=" +
                    percent_encode(device_id) + "&device_name=" + form_encode(device_name);
  if (!caps.empty()) url += "&caps=" + std::string(caps);
  return url;
}

void run_stream(Connection& conn) {
  const Timings t = timings();
  httpclient::Limits limits;
  limits.connect = t.connect_limit;
  limits.tcp_keepalive = true;  // no overall or low-speed limit: a card may wait for hours
  auto client = httpclient::Client::build(limits);
  if (!client) {
    log("relay", "build client: {}", client.error());
    return;
  }
  const std::string url = stream_url(conn.device_id, pushclient::device_name(), stream_caps());

  EventBuffer buffer;
  bool connected = false;
  std::exception_ptr ended_thread;  // a refused thread ends the relay thread, after the transfer
  httpclient::Request request;
  request.method = "GET";
  request.url = url;
  request.bearer = conn.access_token;
  request.on_headers = [&](long status, const std::string&) {
    if (status < 200 || status > 299) return false;
    connected = true;
    log("relay", "connected — streaming directives (device {}) via {}", conn.device_id, settings::service().origin);
    return true;
  };
  request.on_data = [&](std::string_view bytes) {
    try {
      buffer.append(bytes);
      drain_events(buffer, [&](const std::string& data) { handle_directive(conn, data); });
      return true;
    } catch (const child_process::ThreadRefused&) {
      ended_thread = std::current_exception();
    } catch (const std::exception& e) {
      log("relay", "stream handling failed: {}", e.what());
    } catch (...) {
      log("relay", "stream handling failed: unknown error");
    }
    return false;
  };
  auto reply = client->send(request);
  if (ended_thread) std::rethrow_exception(ended_thread);
  if (!reply) {
    if (connected)
      log("relay", "stream read error: {}", reply.error());
    else
      log("relay", "stream connect failed: {}", reply.error());
    return;
  }
  if (!reply->success()) log("relay", "stream status {} (url {})", reply->status_text(), url);
}

// ---- events ----

SseEvent parse_sse_event(std::string_view block) {
  const std::string text = text::lossy_utf8(block);
  SseEvent event;
  std::vector<std::string_view> data;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line;
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty() || line.front() == ':') continue;
    if (line.starts_with("event:")) {
      event.name = std::string(text::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      data.push_back(value);
    }
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) event.data += '\n';
    event.data += data[i];
  }
  return event;
}

EventBuffer::EventBuffer(std::size_t max_event) : max_event_(max_event) { buf_.reserve(kInitialCapacity); }

void EventBuffer::append(std::string_view bytes) {
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    scanned_ = start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> EventBuffer::next_block() {
  for (;;) {
    size_t from = std::max(start_, scanned_);
    size_t hit = buf_.find("\n\n", from);
    if (hit == std::string::npos) {
      // The last byte may be the first line feed of a separator still to come.
      scanned_ = buf_.size() > start_ ? buf_.size() - 1 : start_;
      if (buf_.size() - start_ > max_event_) {
        if (!discarding_)
          log("relay", "event larger than {} bytes dropped up to its end", max_event_);
        discarding_ = true;
        // Keep only a trailing line feed, which may begin the separator.
        const bool keep_lf = buf_.back() == '\n';
        buf_.assign(keep_lf ? "\n" : "");
        start_ = scanned_ = 0;
      } else if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      return std::nullopt;
    }
    std::string block = buf_.substr(start_, hit - start_);
    start_ = scanned_ = hit + 2;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    return block;
  }
}

void drain_events(EventBuffer& buffer, const std::function<void(const std::string& data)>& on_directive) {
  while (auto block = buffer.next_block()) {
    SseEvent event = parse_sse_event(*block);
    if (event.name && *event.name == "directive" && !event.data.empty()) on_directive(event.data);
  }
}

// ---- directives ----

namespace {

// U+0000-U+001F and U+007F-U+009F.
bool has_control(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Result<CallFrame> frame_from(const json_scan::Value& id_value, const json_scan::Value& directive_value) {
  auto id = json_scan::string_value(id_value);
  if (!id) return Error{"call_id: " + id.error()};
  auto directive = SignedDirective::from_value(directive_value);
  if (!directive) return Error{"directive: " + directive.error()};
  return CallFrame{std::move(*id), std::move(*directive)};
}

}  // namespace

Result<CallFrame> read_call_frame(std::string_view data) {
  auto value = json_scan::parse(data);
  if (!value) return Error{value.error()};
  Result<CallFrame> frame = Error{""};
  if (value->kind == json_scan::Kind::Object) {
    auto members = json_scan::members(*value);
    if (!members) return Error{members.error()};
    const json_scan::Value* id = nullptr;
    const json_scan::Value* directive = nullptr;
    for (const auto& m : *members) {
      const json_scan::Value** slot = m.key == "call_id" ? &id : m.key == "directive" ? &directive : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return Error{"duplicate field `" + m.key + "`"};
      *slot = &m.value;
    }
    if (id == nullptr) return Error{"missing field `call_id`"};
    if (directive == nullptr) return Error{"missing field `directive`"};
    frame = frame_from(*id, *directive);
  } else if (value->kind == json_scan::Kind::Array) {
    auto elements = json_scan::elements(*value);
    if (!elements) return Error{elements.error()};
    if (elements->size() != 2)
      return Error{fmt::format("invalid length {}, expected struct CallFrame with 2 elements", elements->size())};
    frame = frame_from((*elements)[0], (*elements)[1]);
  } else {
    return Error{fmt::format("invalid type: {}, expected struct CallFrame", json_scan::kind_name(value->kind))};
  }
  if (!frame) return frame;
  // The signed text joins these fields with line feeds: none may hold one, nor another control.
  const SignedDirective& d = frame->directive;
  for (auto [name, field] : {std::pair<const char*, const std::string*>{"skill_slug", &d.skill_slug},
                             {"version_hash", &d.version_hash},
                             {"audience", &d.audience},
                             {"nonce", &d.nonce}}) {
    if (has_control(*field)) return Error{fmt::format("directive: field `{}` holds a control character", name)};
  }
  return frame;
}

std::string result_body(std::string_view call_id, const Outcome& outcome) {
  nlohmann::json body = nlohmann::json::object();
  body["call_id"] = std::string(call_id);
  if (outcome) {
    body["ok"] = true;
    body["output"] = outcome.value();
  } else {
    body["error"] = outcome.error();
    body["ok"] = false;
  }
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<httpclient::Response> authorized_send(Connection& conn, const httpclient::Client& client,
                                             httpclient::Request request) {
  request.bearer = conn.access_token;
  auto reply = client.send(request);
  if (!reply || reply->status != 401) return reply;
  // The token outlived its life during a long stream or a long wait for the user.
  auto fresh = pushclient::access_and_device(conn.app);
  if (!fresh) return reply;
  conn.access_token = std::move(fresh->access_token);
  request.bearer = conn.access_token;
  return client.send(request);
}

namespace {

// The client of the result reports, kept for the program's life so that a report reuses the
// connection and the trust store of the last one. A failed build is tried again next time.
std::optional<httpclient::Client> result_client() {
  static auto& kept = *new httpclient::KeptClient({});
  auto client = kept.get();
  if (!client) {
    log("relay", "build result client: {}", client.error());
    return std::nullopt;
  }
  httpclient::Limits limits;
  limits.total = timings().result_limit;
  return client->with_limits(limits);
}

}  // namespace

void post_result(Connection& conn, std::string_view call_id, const Outcome& outcome) {
  auto client = result_client();
  if (!client) return;
  httpclient::Request request;
  request.method = "POST";
  request.url = settings::service().origin + "/api/v1/me/desktop/relay/result";
  request.json_body = result_body(call_id, outcome);
  auto reply = authorized_send(conn, *client, std::move(request));
  if (!reply) {
    log("relay", "result POST failed: {}", reply.error());
    return;
  }
  if (!reply->success()) log("relay", "result POST status {}", reply->status_text());
}

std::optional<std::pair<std::string, Outcome>> decide(Connection& conn, std::string_view data) {
  auto frame = read_call_frame(data);
  if (!frame) {
    log("relay", "bad call frame: {}", frame.error());
    return std::nullopt;
  }
  const SignedDirective& d = frame->directive;
  auto outcome = [&]() -> Outcome {
    const std::int64_t now = now_unix();
    // An empty expected audience would skip the audience check.
    if (conn.device_id.empty())
      return Error{fmt::format("directive rejected: {}",
                               ombrix_relay_core::message(ombrix_relay_core::VerifyError::AudienceMismatch))};
    if (auto checked = conn.verifier.verify(d, now, conn.device_id, kSkew); !checked)
      return Error{fmt::format("directive rejected: {}", ombrix_relay_core::message(checked.error()))};
    // Kept as long as the directive itself stays valid, so a resent one never runs twice.
    if (conn.nonces.mark_seen(d.nonce, now, saturating_add(d.expires_at, 1))) return Error{"directive replay"};
    if (d.skill_slug == "computer_use") return run_computer_use(conn, d, now);
    auto gate = gate_context(d.skill_slug, d.args);
    if (!gate) return Error{fmt::format("unknown local tool: {}", d.skill_slug)};
    bool auto_run = false;
    if (!run_gate(conn, d.skill_slug, *gate, d, now, &auto_run)) return Error{std::string(kDenied)};
    return run_tool(conn, d.skill_slug, d.args, *gate, auto_run);
  };
  try {
    return std::make_pair(frame->call_id, outcome());
  } catch (const child_process::ThreadRefused&) {
    throw;
  } catch (const std::exception& e) {
    log("relay", "directive handling failed: {}", e.what());
    return std::make_pair(frame->call_id, Outcome{Error{fmt::format("internal error: {}", e.what())}});
  }
}

void handle_directive(Connection& conn, std::string_view data) {
  // The program's end waits for the run and its report: a result that is owed gets posted.
  quit::Work work;
  if (!work.runs()) {
    // Arrived once the program began to end: it is told at once rather than left waiting.
    auto frame = read_call_frame(data);
    if (!frame) {
      log("relay", "bad call frame: {}", frame.error());
      return;
    }
    post_result(conn, frame->call_id,
                Outcome{Error{fmt::format("không chạy được lệnh: {}", relay_run::kQuittingText)}});
    return;
  }
  auto decided = decide(conn, data);
  if (!decided) return;
  post_result(conn, decided->first, decided->second);
}

// ---- the gate ----

std::optional<std::string> arg_str(std::string_view args, std::string_view key) {
  // The tools' own reader, so the card shows exactly the value that runs.
  auto record = tool_args::Record::parse(args, "arguments");
  if (!record) return std::nullopt;
  const auto& value = record->value();
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  auto trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> canon_str(std::string_view path) {
  auto canonical = pathsafe::canonical_existing(path);
  if (!canonical) return std::nullopt;
  return text::lossy_utf8(*canonical);
}

std::int64_t now_unix() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool yoyo_allows(std::string_view tool, const std::optional<std::string>& command,
                 const std::optional<std::string>& folder) {
  if (tool == "send_local_file" || tool == "write_local_file" || tool == "read_local_folder" ||
      tool == "write_workspace_file")
    return true;
  if (tool == "run_local_command") {
    if (!command) return false;
    auto trimmed = text::trim(*command);
    if (trimmed.empty() || yoyo::is_blocked_command(trimmed)) return false;
    if (!folder || yoyo::is_blocked_folder(*folder)) return false;
    // Where the kernel cannot confine what runs, nothing runs without a card.
    if (auto abi = sandbox::abi_version(); !abi) {
      log("relay", "auto-run sends the shell command to the card: {}", abi.error());
      return false;
    }
    return true;
  }
  return false;
}

namespace {

std::string shown(std::string_view text) { return consent::display_field(text, consent::kFieldLimit); }

// A path looked up once: the card's text (its canonical form, where links led) and the identity
// the tool later holds to come from that one lookup. Nothing there: no text, and the identity of
// nothing, so that whatever appears meanwhile is not used.
struct LookedUp {
  std::optional<std::string> raw;    // the canonical path's bytes (a name need not be UTF-8)
  std::optional<std::string> shown;  // the same as text
  fileio::Identity identity;
  std::shared_ptr<const fileio::Fd> held;
};
// The gate takes the identity and the held descriptor from it.
LookedUp look_up(GateContext& g, const std::string& path) {
  LookedUp out;
  if (auto found = pathsafe::locate(path)) {  // bytes: a name need not be UTF-8
    out.identity = fileio::Identity{true, found->st.st_dev, found->st.st_ino};
    if (found->canonical) {
      out.raw = *found->canonical;
      out.shown = text::lossy_utf8(*found->canonical);
    }
    out.held = std::make_shared<const fileio::Fd>(std::move(found->fd));
  }
  g.confirmed = out.identity;
  g.held = out.held;
  return out;
}

// The card's fields and the one-text form of them the native dialog shows.
void describe(GateContext& g, std::vector<consent_window::Field> fields) {
  g.action = consent_window::action_text(fields);
  g.fields = std::move(fields);
}

std::string debug_target(const std::optional<std::string>& target) {
  if (!target) return "None";
  std::string out = "Some(\"";
  for (char c : *target) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

std::optional<GateContext> gate_context(std::string_view tool, std::string_view args) {
  GateContext g;
  if (tool == "send_local_file") {
    g.kind = "gửi file lên OmbrixPA Workspace";
    g.sensitivity = Sensitivity::ExternalSend;
    auto path = arg_str(args, "path");
    std::optional<std::string> raw, canonical;
    if (path) {
      auto looked = look_up(g, *path);
      raw = looked.raw;
      canonical = looked.shown;
    }
    if (canonical) {
      // The canonical path: where a link leads.
      describe(g, {{"Gửi file lên OmbrixPA Workspace", shown(*raw)}});
      g.target = canonical;
      std::string parent = std::filesystem::path(*canonical).parent_path().string();
      if (!parent.empty()) g.root = parent;
    } else if (path) {
      // Not there yet: the card still names it, and nothing that appears meanwhile is sent.
      describe(g, {{"Gửi file lên OmbrixPA Workspace", shown(*path)}});
    } else {
      g.action = "Gửi file lên OmbrixPA Workspace";
    }
    return g;
  }
  if (tool == "write_local_file") {
    g.action = "Lưu file (bạn chọn nơi lưu)";
    g.kind = "lưu file";
    g.self_consents = true;
    g.sensitivity = Sensitivity::Write;
    return g;
  }
  if (tool == "read_local_folder") {
    g.kind = "đọc thư mục";
    g.sensitivity = Sensitivity::ReadOnly;
    auto path = arg_str(args, "path");
    if (!path) {
      g.action = "Chọn thư mục để đọc";
      g.self_consents = true;
      return g;
    }
    const auto looked = look_up(g, *path);
    const auto& raw = looked.raw;
    const auto& canonical = looked.shown;
    if (canonical) {
      describe(g, {{"Đọc thư mục", shown(*raw)}});
      g.target = canonical;
      g.root = canonical;
    } else {
      describe(g, {{"Đọc thư mục", shown(*path)}});
    }
    return g;
  }
  if (tool == "run_local_command") {
    g.kind = "chạy lệnh trên máy";
    g.sensitivity = Sensitivity::Execute;
    g.command = arg_str(args, "command");
    std::optional<std::string> folder, raw;
    auto cwd = relay_run::resolve_cwd(args);
    if (cwd) {
      auto looked = look_up(g, *cwd);
      raw = looked.raw;
      folder = looked.shown;
    }
    const std::string command_shown = shown(g.command.value_or(""));
    if (folder) {
      describe(g, {{"Chạy lệnh", command_shown}, {"Trong thư mục", shown(*raw)}});
      g.target = folder;
      g.root = folder;
    } else if (cwd) {
      // Not there yet: the card still names it, and a folder that appears meanwhile is not used.
      describe(g, {{"Chạy lệnh", command_shown}, {"Trong thư mục", shown(*cwd)}});
    } else {
      describe(g, {{"Chạy lệnh", command_shown}});
    }
    return g;
  }
  if (tool == "write_workspace_file") {
    auto ws = workspace::get();
    if (!ws) {
      g.action = "Chọn thư mục làm việc cho trợ lý";
      g.kind = "chọn thư mục làm việc";
      g.self_consents = true;
      g.sensitivity = Sensitivity::Write;
      return g;
    }
    const std::string root = canon_str(*ws).value_or(*ws);
    auto resolved = pathsafe::resolve_within(*ws, arg_str(args, "relative_path").value_or(""));
    if (!resolved) {
      g.action = "Ghi file trong thư mục làm việc (đường dẫn không hợp lệ)";
      g.kind = "ghi file trong thư mục làm việc";
      g.sensitivity = Sensitivity::Write;
      return g;
    }
    const std::string path = text::lossy_utf8(*resolved);
    g.target = path;
    g.root = root;
    // One look at the file gives both what the card says (create or overwrite) and its identity.
    (void)look_up(g, *resolved);
    if (g.confirmed->exists) {
      describe(g, {{"Ghi đè file", shown(*resolved)}});
      g.kind = "ghi đè file trong thư mục làm việc";
      g.sensitivity = Sensitivity::Destructive;
    } else {
      describe(g, {{"Tạo file", shown(*resolved)}});
      g.kind = "tạo file trong thư mục làm việc";
      g.sensitivity = Sensitivity::Write;
    }
    return g;
  }
  return std::nullopt;
}

std::string_view level_class(Sensitivity level) {
  switch (level) {
    case Sensitivity::ReadOnly: return "read";
    case Sensitivity::Write: return "write";
    default: return "danger";
  }
}

bool run_gate(Connection& conn, std::string_view tool, const GateContext& gate, const SignedDirective& directive,
              std::int64_t now, bool* auto_run) {
  log("relay", "gate slug={} self_consents={} target={}", tool, gate.self_consents, debug_target(gate.target));
  if (gate.self_consents) return true;
  if (grants::is_granted(tool, gate.target, gate.sensitivity, gate.command)) return true;
  if (yoyo::ENABLED.load() && yoyo_allows(tool, gate.command, gate.root)) {
    log("relay", "YOYO auto-allow slug={} (session, no card)", tool);
    if (auto_run) *auto_run = true;
    return true;
  }

  const bool rememberable = gate.root && grants::root_is_safe(*gate.root) &&
                            (gate.sensitivity != Sensitivity::Execute || gate.command);
  std::string scope = "thao tác này";
  if (gate.root && gate.command)
    scope = "đúng lệnh này trong " + shown(*gate.root);
  else if (gate.root)
    scope = shown(*gate.root);
  const std::string level_label(consent::level_label(gate.sensitivity));

  consent_window::CardRequest card;
  card.token = directive.nonce;
  card.title = std::string(kCardTitle);
  card.action_label = gate.kind;
  card.level_label = level_label;
  card.level_class = std::string(level_class(gate.sensitivity));
  card.action_text = gate.action;
  card.fields = gate.fields;
  card.remember_scope = scope;
  card.can_remember = rememberable;
  auto decision = consent_window::confirm(conn.app, card);
  if (!decision)
    decision = consent::confirm_decision(conn.app, kCardTitle, consent::consent_body(tool, level_label, gate.action),
                                         consent::remember_body(tool, scope));
  switch (*decision) {
    case consent::ConsentDecision::Deny:
      return false;
    case consent::ConsentDecision::Once:
      return true;
    case consent::ConsentDecision::Always:
      if (rememberable) {
        grants::StoredGrant grant;
        grant.tool = std::string(tool);
        grant.root = gate.root;
        grant.max_sensitivity = gate.sensitivity;
        grant.command = gate.command;
        grant.label = gate.kind;
        grant.created_at = now;
        grants::remember(grant);
      }
      return true;
  }
  return false;
}

// ---- tools ----

Outcome run_tool(Connection& conn, std::string_view tool, std::string_view args, const GateContext& gate,
                 bool auto_run) {
  if (tool == "run_local_command") {
    // The folder is opened once more just before the command starts and the command runs in
    // that descriptor; a folder that is another one now (or one where there was none) is not
    // run in.
    return relay_run::run(args, auto_run ? relay_run::Privileges::NoNewPrivs : relay_run::Privileges::Keep,
                          gate.confirmed);
  }
  if (tool == "send_local_file")
    return relay_send::run(
        args,
        [&conn](const httpclient::Client& client, httpclient::Request request) {
          return authorized_send(conn, client, std::move(request));
        },
        gate.confirmed);
  if (tool == "write_local_file") return relay_fs::run(conn.app, args);
  if (tool == "write_workspace_file") return relay_ws::run(conn.app, args, gate.confirmed);
  if (tool == "read_local_folder") return relay_folder::run(conn.app, args, gate.confirmed);
  return Error{fmt::format("unknown local tool: {}", tool)};
}

}  // namespace ombrix::relay
