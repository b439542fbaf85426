#include "relay_zalo.hpp"

#include "guarded.hpp"
#include "jsonrec.hpp"
#include "log.hpp"
#include "msg_outbox.hpp"
#include "ombrix/build_settings.hpp"
#include "keychain.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "zalo_optin.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

namespace ombrix::relay_zalo {

std::atomic<std::uint64_t> LAST_SEEN_TS{0};
std::atomic<std::uint64_t> CURSOR_FLUSHED{0};
std::atomic<std::uint64_t> CATCHUP_BASELINE{0};
std::atomic<bool> RESUME_DIRTY{false};
std::atomic<bool> RESUME_UNREADABLE{false};
std::atomic<bool> RESUME_BLOCKED_DM{false};
std::atomic<bool> RESUME_BLOCKED_GROUP{false};
std::atomic<std::uint64_t> MESSAGES_SEEN{0};
std::atomic<std::uint64_t> MESSAGES_MALFORMED{0};
std::atomic<std::uint64_t> MESSAGES_SKIPPED{0};

namespace {

using child_process::UniqueFd;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kArea = "relay_zalo";
constexpr std::uint64_t kDayMs = 86400000;
constexpr std::uint64_t kHealthyMs = 120000;
constexpr std::string_view kResyncDetail = "đang lấy lại toàn bộ tin nhắn cũ…";
constexpr std::string_view kBackfillDetail = "đang lấy lại lịch sử tin nhắn (bao gồm nhóm)…";
constexpr std::string_view kConsumerDied =
    "luồng xử lý tin nhắn đã dừng đột ngột — hãy tắt rồi bật lại theo dõi Zalo";
constexpr std::string_view kNoSession = "chưa có phiên đăng nhập Zalo dùng được trên máy này";
constexpr std::string_view kCaptureFailed =
    "không lưu được tin nhắn vào hàng đợi trên máy — hãy kiểm tra dung lượng đĩa";

// The generation of the watch whose thread this is; 0 on every other thread.
thread_local std::uint64_t tl_generation = 0;

// Statics that threads may touch at exit are never destroyed.
Guarded<Timings>& timing_store() {
  static auto& t = *new Guarded<Timings>;
  return t;
}
struct StateStore {
  std::mutex lock;
  std::string state;
  std::uint64_t live_generation = 0;
  // Number of the last state set (or told again).
  std::uint64_t number = 0;
};
StateStore& state_store() {
  static auto& s = *new StateStore;
  return s;
}
Guarded<std::string>& detail_store() {
  static auto& d = *new Guarded<std::string>;
  return d;
}
Guarded<std::optional<std::string>>& qr_store() {
  static auto& q = *new Guarded<std::optional<std::string>>;
  return q;
}
Guarded<platform::AppHandle>& app_store() {
  static auto& a = *new Guarded<platform::AppHandle>;
  return a;
}
Guarded<std::string>& delivery_error() {
  static auto& d = *new Guarded<std::string>;
  return d;
}
Guarded<StatusListener>& listener_store() {
  static auto& l = *new Guarded<StatusListener>;
  return l;
}
Guarded<std::optional<ResumePoints>>& resume_store() {
  static auto& r = *new Guarded<std::optional<ResumePoints>>;
  return r;
}
// Around each read-then-write of the cursor (flush) and each zero-then-delete (reset).
std::mutex& cursor_lock() {
  static auto& m = *new std::mutex;
  return m;
}

struct WatchHandle {
  std::shared_ptr<ZaloSession> session;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread consumer, login, flush;
  // The switch-off count when the wish to run was read.
  std::uint64_t ticket = 0;
};
Guarded<std::unique_ptr<WatchHandle>>& WATCH() {
  static auto& w = *new Guarded<std::unique_ptr<WatchHandle>>;
  return w;
}
std::mutex& lifecycle_lock() {
  static auto& m = *new std::mutex;
  return m;
}
std::atomic<std::uint64_t> generations{0};
std::atomic<std::uint64_t> switch_offs{0};
// Set once by the quit's stop: from then on nothing starts the watch again.
std::atomic<bool> closed{false};

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Quoted and escaped, for log lines.
std::string escaped(std::string_view s) {
  return json(text::lossy_utf8(s)).dump();
}
std::string trimmed(std::string_view s) {
  return std::string(text::trim(text::lossy_utf8(s)));
}

std::string dump_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- keychain --------------------------------------------------------------------------------

Result<std::optional<std::string>> kc_get(std::string_view item) {
  return platform::keychain()->get(build::keychain_service, item);
}
Status kc_set(std::string_view item, std::string_view value) {
  return platform::keychain()->set(build::keychain_service, item, value);
}
Status kc_remove(std::string_view item) {
  return platform::keychain()->remove(build::keychain_service, item);
}

// ---- a JSON reader whose errors never quote the text -------------------------------------------

Result<ordered_json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  ordered_json::parser_callback_t cb = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    switch (event) {
      case ordered_json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case ordered_json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      case ordered_json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    ordered_json v = ordered_json::parse(text.begin(), text.end(), cb, true);
    if (duplicate) return Error{"a key is given twice"};
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Error{fmt::format("invalid JSON at byte {}", e.byte)};
  } catch (const nlohmann::json::exception&) {
    return Error{"invalid JSON"};
  }
}

bool is_nonneg_int(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
std::uint64_t nonneg_or_zero(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !is_nonneg_int(*it)) return 0;
  return it->get<std::uint64_t>();
}
std::string string_or(const json& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// ---- the state as the watch's threads see it --------------------------------------------------

void notify_listener(const std::string& state, std::uint64_t number) {
  platform::AppHandle app;
  {
    std::lock_guard g(app_store().lock);
    app = app_store().value;
  }
  StatusListener listener;
  {
    std::lock_guard g(listener_store().lock);
    listener = listener_store().value;
  }
  if (app && listener) listener(app, state, number);
}

// Tells the listener the current state again, under a new number (its warning may have changed).
void tell_state_again() {
  std::string state;
  std::uint64_t number;
  {
    std::lock_guard g(state_store().lock);
    state = state_store().state.empty() ? "idle" : state_store().state;
    number = ++state_store().number;
  }
  notify_listener(state, number);
}

// False on a thread of a watch that is no longer the live one.
bool generation_live() {
  if (tl_generation == 0) return true;
  std::lock_guard g(state_store().lock);
  return state_store().live_generation == tl_generation;
}

void emit(const platform::AppHandle& app, std::string_view event, json payload) {
  if (app) app->emit(event, std::move(payload));
}

// ---- the watch's threads ----------------------------------------------------------------------

// Held by the event consumer for its whole run: an unexpected end of the consumer stops the
// watch's other threads and tells the user.
class ConsumerLifeGuard {
 public:
  explicit ConsumerLifeGuard(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~ConsumerLifeGuard() {
    if (stop_->load()) return;
    stop_->store(true);
    set_detail(std::string(kConsumerDied));
    set_state("error");
  }
  ConsumerLifeGuard(const ConsumerLifeGuard&) = delete;
  ConsumerLifeGuard& operator=(const ConsumerLifeGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

void consumer_main(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<ZaloSession> session) {
  ConsumerLifeGuard guard(stop);
  while (!stop->load()) {
    if (auto event = session->recv_event(timings().consumer_wait)) handle_event(app, *event);
  }
}

void log_in(const platform::AppHandle& app, ZaloSession& session) {
  ResumePoints resume = resume_points();
  std::optional<ZaloCreds> creds = load_creds();
  json params = {{"resume", resume.to_json()}};
  if (creds) params["creds"] = creds->to_json();
  set_state("logging_in");
  emit(app, "zalo:status", {{"state", "logging_in"}});
  auto reply = session.request("login", std::move(params), timings().login_timeout);
  if (!reply) {
    set_qr(std::nullopt);
    set_detail(reply.error());
    set_state("error");
    emit(app, "zalo:status", {{"state", "error"}, {"message", reply.error()}});
    return;
  }
  std::string account;
  if (auto r = reply->find("result"); r != reply->end() && r->is_object()) account = string_or(*r, "accountId");
  note_account(trimmed(account));
  set_qr(std::nullopt);
  set_detail("");
  set_state("watching");
  emit(app, "zalo:status", {{"state", "watching"}});
}

void login_main(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<std::atomic<bool>> login_requested, std::shared_ptr<ZaloSession> session) {
  while (!stop->load()) {
    if (login_requested->exchange(false)) log_in(app, *session);
    std::this_thread::sleep_for(timings().login_poll);
  }
}

// Waits `total` in slices, checking `stop` before each; false when it was set.
bool wait_sliced(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  auto slice = timings().slice;
  while (total.count() > 0) {
    if (stop.load()) return false;
    auto step = std::min(total, slice);
    std::this_thread::sleep_for(step);
    total -= step;
  }
  return !stop.load();
}

void flush_main(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ZaloSession> session) {
  std::uint64_t prev = now_ms();
  while (!stop->load()) {
    if (!wait_sliced(timings().flush_interval, *stop)) break;
    std::uint64_t now = now_ms();
    flush_cursor();
    flush_resume();
    if (is_wake(prev, now)) {
      RECONNECT_ATTEMPT = 0;
      RECONNECT_NOW = true;
      (void)request_catchup(*session, false);
    }
    prev = now;
  }
  flush_cursor();
  flush_resume();
}

template <typename F>
std::function<void()> on_generation(std::uint64_t generation, F body) {
  return [generation, body = std::move(body)]() mutable {
    act_for_generation(generation);
    body();
  };
}

// ---- start and stop -----------------------------------------------------------------------------

// True when the one-time backfill runs.
bool check_scope() {
  auto stored = kc_get(kItemScope);
  if (!stored) {
    log(kArea, "scope keyring get: {}", stored.error());
    return false;
  }
  std::string old = trimmed(stored->value_or(""));
  if (old == kScope) return false;
  if (Status s = kc_set(kItemScope, kScope); !s) {
    log(kArea, "scope keyring set: {}", s.error());
    return false;
  }
  log(kArea, "capture scope {} -> {}; backfilling once", escaped(old), escaped(kScope));
  set_detail(std::string(kBackfillDetail));
  reset_cursor();
  return true;
}

void stop_locked();

// Nothing when a switch-off came during the start's keychain reads (checked just before the
// bridge is spawned, under the state lock that a switch-off takes to count itself).
std::optional<Status> start_locked(const platform::AppHandle& app, StartTicket ticket) {
  bool doomed = false;
  {
    std::lock_guard g(WATCH().lock);
    // A watch that a switch-off came after is on its way out: this wish is newer.
    if (WATCH().value) {
      if (WATCH().value->ticket == ticket.switch_offs) return Status{};
      doomed = true;
    }
  }
  if (doomed) stop_locked();
  auto path = locate_bridge();
  if (!path) return Status{Error{path.error()}};
  {
    std::lock_guard g(app_store().lock);
    app_store().value = app;
  }
  set_qr(std::nullopt);
  set_detail("");
  RECONNECT_ATTEMPT = 0;
  LAST_CLOSE_CODE = 0;
  MESSAGES_SEEN = 0;
  MESSAGES_MALFORMED = 0;
  MESSAGES_SKIPPED = 0;
  {
    std::lock_guard g(delivery_error().lock);
    delivery_error().value.clear();
  }
  // The status line's warning follows the outbox's error as it comes and goes.
  msg_outbox::set_error_listener(tell_state_again);
  msg_outbox::start(app);
  bool backfill = check_scope();
  std::uint64_t cursor = backfill ? 0 : load_start_cursor();
  LAST_SEEN_TS = cursor;
  CURSOR_FLUSHED = cursor;
  RECONNECT_NOW = false;

  const std::uint64_t generation = ++generations;
  {
    std::lock_guard g(state_store().lock);
    if (switched_off_since(ticket)) return std::nullopt;
    state_store().live_generation = generation;
  }
  set_state("logging_in");

  auto spawned = spawn_child(*path);
  if (!spawned) {
    std::string message = fmt::format("spawn Zalo sidecar: {}", spawned.error());
    log(kArea, "{}", message);
    set_detail(message);
    set_state("error");
    return Status{Error{message}};
  }
  if (UniqueFd err = spawned->child->take_stderr()) drain_stderr(std::move(err));

  auto shared = std::make_shared<SessionShared>();
  shared->bridge_path = *path;
  shared->stdin_pipe = std::move(spawned->in);
  shared->child = std::move(spawned->child);
  shared->generation = generation;
  shared->ticket = ticket.switch_offs;
  auto login_requested = std::make_shared<std::atomic<bool>>(true);
  std::thread reader = spawn_reader(shared, std::move(spawned->out), [login_requested] { *login_requested = true; });
  auto session = std::make_shared<ZaloSession>(shared, std::move(reader));
  auto stop = std::make_shared<std::atomic<bool>>(false);

  auto handle = std::make_unique<WatchHandle>();
  handle->session = session;
  handle->stop = stop;
  handle->ticket = ticket.switch_offs;
  handle->consumer = start_joinable(on_generation(generation, [app, stop, session] { consumer_main(app, stop, session); }));
  handle->login = start_joinable(
      on_generation(generation, [app, stop, login_requested, session] { login_main(app, stop, login_requested, session); }));
  handle->flush = start_joinable(on_generation(generation, [stop, session] { flush_main(stop, session); }));
  std::lock_guard g(WATCH().lock);
  WATCH().value = std::move(handle);
  return Status{};
}

// Ends the bridge of a watch now: no process, no input, no request left waiting.
void end_bridge_now(WatchHandle& watch) {
  watch.stop->store(true);
  SessionShared& s = watch.session->shared();
  s.stop = true;
  {
    std::lock_guard g(s.child_lock);
    if (s.child) end_bridge(*s.child);
  }
  s.close_input();
  s.clear_pending();
}

void stop_locked() {
  std::unique_ptr<WatchHandle> watch;
  {
    std::lock_guard g(WATCH().lock);
    watch = std::move(WATCH().value);
  }
  if (watch) {
    end_bridge_now(*watch);
    for (std::thread* t : {&watch->consumer, &watch->login, &watch->flush})
      if (t->joinable()) t->join();
    {
      // From here on nothing of this watch may set the state.
      std::lock_guard g(state_store().lock);
      state_store().live_generation = 0;
    }
    watch.reset();  // the session ends with its last holder, which joins the reader
  }
  msg_outbox::stop();
  flush_cursor();
  flush_resume();
  set_qr(std::nullopt);
  set_detail("");
  set_state("idle");
}

}  // namespace

// ---- timings -----------------------------------------------------------------------------------

void set_timings_for_tests(Timings t) { timing_store().set(t); }
Timings timings() { return timing_store().get(); }

// ---- for the bridge session ------------------------------------------------------------------

std::thread start_joinable(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        log(kArea, "thread failed: {}", e.what());
      } catch (...) {
        log(kArea, "thread failed: unknown error");
      }
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

void act_for_generation(std::uint64_t generation) { tl_generation = generation; }


bool is_wake(std::uint64_t prev_ms, std::uint64_t now_ms) {
  return (now_ms > prev_ms ? now_ms - prev_ms : 0) > kHealthyMs;
}

// ---- credentials, cursor and resume points -----------------------------------------------------

std::string ZaloCreds::to_text() const {
  ordered_json o;
  o["imei"] = imei;
  o["cookie"] = cookie;
  o["userAgent"] = user_agent;
  if (language) o["language"] = *language;
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json ZaloCreds::to_json() const { return json::parse(to_text()); }

namespace {
Result<ZaloCreds> creds_from(const ordered_json& v) {
  if (!v.is_object()) return Error{"expected a JSON object"};
  ZaloCreds c;
  auto imei = v.find("imei");
  if (imei == v.end()) return Error{"missing field `imei`"};
  if (!imei->is_string()) return Error{"field `imei` is not a string"};
  c.imei = imei->get<std::string>();
  auto cookie = v.find("cookie");
  if (cookie == v.end()) return Error{"missing field `cookie`"};
  c.cookie = *cookie;
  auto ua = v.find("userAgent");
  if (ua == v.end()) return Error{"missing field `userAgent`"};
  if (!ua->is_string()) return Error{"field `userAgent` is not a string"};
  c.user_agent = ua->get<std::string>();
  auto lang = v.find("language");
  if (lang != v.end() && !lang->is_null()) {
    if (!lang->is_string()) return Error{"field `language` is not a string"};
    c.language = lang->get<std::string>();
  }
  return c;
}

Result<ResumePoint> point_from(const ordered_json& v, const char* name) {
  if (!v.is_object()) return Error{fmt::format("field `{}` is not an object", name)};
  ResumePoint p;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return Error{fmt::format("field `{}.id` is missing or not a string", name)};
  auto ts = v.find("ts");
  if (ts == v.end() || !(ts->is_number_unsigned() || (ts->is_number_integer() && ts->get<std::int64_t>() >= 0)))
    return Error{fmt::format("field `{}.ts` is missing or not an unsigned integer", name)};
  p.id = id->get<std::string>();
  p.ts = ts->get<std::uint64_t>();
  return p;
}
}  // namespace

Result<ZaloCreds> ZaloCreds::parse(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return Error{v.error()};
  return creds_from(*v);
}

Result<ZaloCreds> ZaloCreds::from_value(const json& value) {
  // Reread so that the record keeps the order in which the value was built.
  return creds_from(ordered_json::parse(dump_compact(value)));
}

std::string ResumePoints::to_text() const {
  ordered_json o;
  o["dm"] = ordered_json{{"id", dm.id}, {"ts", dm.ts}};
  o["group"] = ordered_json{{"id", group.id}, {"ts", group.ts}};
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json ResumePoints::to_json() const { return json::parse(to_text()); }

Result<ResumePoints> ResumePoints::parse(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return Error{v.error()};
  if (!v->is_object()) return Error{"expected a JSON object"};
  ResumePoints r;
  if (auto dm = v->find("dm"); dm != v->end()) {
    auto p = point_from(*dm, "dm");
    if (!p) return Error{p.error()};
    r.dm = *p;
  }
  if (auto group = v->find("group"); group != v->end()) {
    auto p = point_from(*group, "group");
    if (!p) return Error{p.error()};
    r.group = *p;
  }
  return r;
}

std::optional<ZaloCreds> load_creds() {
  auto stored = kc_get(kItemSession);
  if (!stored) {
    log(kArea, "keyring get: {}", stored.error());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  auto creds = ZaloCreds::parse(**stored);
  if (!creds) {
    // The reader's errors carry a field name or a position only.
    log(kArea, "parse stored creds: {}", creds.error());
    return std::nullopt;
  }
  return std::move(creds.value());
}

void save_creds(const ZaloCreds& creds) {
  if (Status s = kc_set(kItemSession, creds.to_text()); !s) log(kArea, "keyring set: {}", s.error());
}

ResumePoints resume_points() {
  auto& r = resume_store();
  std::lock_guard g(r.lock);
  if (r.value) return *r.value;
  ResumePoints loaded;
  auto stored = kc_get(kItemResume);
  if (!stored) {
    log(kArea, "could not read the resume points: {}", stored.error());
    RESUME_UNREADABLE = true;
  } else if (*stored) {
    auto parsed = ResumePoints::parse(**stored);
    if (parsed)
      loaded = *parsed;
    else
      log(kArea, "unreadable resume points: {}", parsed.error());
  }
  r.value = loaded;
  return loaded;
}

void unload_resume_for_tests() {
  std::lock_guard g(resume_store().lock);
  resume_store().value.reset();
  RESUME_DIRTY = false;
  RESUME_UNREADABLE = false;
}

void flush_cursor() {
  std::lock_guard g(cursor_lock());
  std::uint64_t v = LAST_SEEN_TS.load();
  if (v == 0 || v == CURSOR_FLUSHED.load()) return;
  if (Status s = kc_set(kItemLastSeen, std::to_string(v)); !s) {
    log(kArea, "cursor keyring set: {}", s.error());
    return;
  }
  CURSOR_FLUSHED = v;
}

void flush_resume() {
  if (!RESUME_DIRTY.load() || RESUME_UNREADABLE.load()) return;
  auto& r = resume_store();
  std::lock_guard g(r.lock);
  if (!r.value) return;
  if (Status s = kc_set(kItemResume, r.value->to_text()); !s) {
    log(kArea, "resume keyring set: {}", s.error());
    return;
  }
  RESUME_DIRTY = false;
}

void forget_resume(std::string_view kind) {
  {
    auto& r = resume_store();
    std::lock_guard g(r.lock);
    if (!r.value) r.value = ResumePoints{};
    ResumePoint& p = kind == "group" ? r.value->group : r.value->dm;
    if (p.empty()) return;
    p = ResumePoint{};
    RESUME_DIRTY = true;
  }
  flush_resume();
}

void advance_resume(bool group, const std::string& id, std::uint64_t ts) {
  if ((group ? RESUME_BLOCKED_GROUP : RESUME_BLOCKED_DM).load()) return;
  auto& r = resume_store();
  std::lock_guard g(r.lock);
  if (!r.value) r.value = ResumePoints{};
  ResumePoint& p = group ? r.value->group : r.value->dm;
  if (ts != 0 && p.ts < ts) {
    p = ResumePoint{id, ts};
    RESUME_DIRTY = true;
  }
}

void reset_cursor() {
  std::lock_guard cursor(cursor_lock());
  LAST_SEEN_TS = 0;
  CURSOR_FLUSHED = 0;
  CATCHUP_BASELINE = 0;
  {
    auto& r = resume_store();
    std::lock_guard g(r.lock);
    r.value = ResumePoints{};
    RESUME_DIRTY = false;
    if (Status s = kc_remove(kItemResume); !s) log(kArea, "could not clear the resume points: {}", s.error());
  }
  RESUME_UNREADABLE = false;
  RESUME_BLOCKED_DM = false;
  RESUME_BLOCKED_GROUP = false;
  if (Status s = kc_remove(kItemLastSeen); !s) log(kArea, "could not clear the cursor: {}", s.error());
}

bool note_account(std::string_view account_id) {
  if (account_id.empty()) return false;
  auto stored = kc_get(kItemAccount);
  if (!stored) {
    log(kArea, "account keyring get: {}", stored.error());
    return false;
  }
  std::string old = trimmed(stored->value_or(""));
  if (old == account_id) return false;
  if (Status s = kc_set(kItemAccount, account_id); !s) {
    log(kArea, "account keyring set: {}", s.error());
    return false;
  }
  if (old.empty()) return false;
  log(kArea, "a different Zalo account signed in — clearing the cursor and resume points");
  reset_cursor();
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t load_start_cursor() {
  auto stored = kc_get(kItemLastSeen);
  if (!stored) {
    log(kArea, "cursor keyring get: {}", stored.error());
    return 0;
  }
  if (!*stored) return 0;
  std::string t = trimmed(**stored);
  auto value = parse_u64(t);
  if (!value) {
    log(kArea, "unreadable stored cursor {}; restarting from 0", escaped(t));
    return 0;
  }
  if (*value == 0) return 0;
  std::uint64_t now = now_ms();
  if (now != 0 && sat_add(now, kDayMs) < *value) {
    log(kArea, "stored cursor ts={} is implausibly far ahead; discarding it and restarting catch-up from 0", *value);
    if (Status s = kc_remove(kItemLastSeen); !s) log(kArea, "could not clear poisoned cursor: {}", s.error());
    return 0;
  }
  return *value;
}

// ---- the watch -----------------------------------------------------------------------------------

nlohmann::ordered_json WatchStats::to_json() const {
  nlohmann::ordered_json o;
  o["state"] = state;
  o["detail"] = detail;
  o["seen"] = seen;
  o["malformed"] = malformed;
  o["skipped"] = skipped;
  o["delivered"] = delivered;
  o["failed"] = failed;
  o["last_brief_at_ms"] = last_brief_at_ms;
  o["last_error"] = last_error;
  o["api_base"] = api_base;
  return o;
}

StartTicket start_ticket() { return StartTicket{switch_offs.load()}; }

bool switched_off_since(StartTicket ticket) { return closed.load() || switch_offs.load() != ticket.switch_offs; }

SwitchOff switch_off() {
  SwitchOff off;
  {
    // Counted, with the state "idle" numbered, under the state lock: a start checks its ticket
    // under it just before it spawns, and no thread of the watch being switched off sets a state
    // (or a detail or QR) after this.
    std::lock_guard g(state_store().lock);
    off.number = ++switch_offs;
    state_store().live_generation = 0;
    state_store().state = "idle";
    off.state_number = ++state_store().number;
  }
  set_qr(std::nullopt);
  set_detail("");
  notify_listener("idle", off.state_number);
  return off;
}

std::optional<Status> start_watch(const platform::AppHandle& app, StartTicket ticket) {
  if (app && app->on_main_thread()) return Status{Error{"the Zalo watch is never started on the main thread"}};
  std::lock_guard lifecycle(lifecycle_lock());
  // Checked under the lock that every start and stop takes: a switch-off counted before this
  // point wins; one counted after it finds the new watch and stops it.
  if (switched_off_since(ticket)) return std::nullopt;
  return start_locked(app, ticket);
}

void report_no_session(const platform::AppHandle& app, StartTicket ticket) {
  std::lock_guard lifecycle(lifecycle_lock());
  if (switched_off_since(ticket) || watch_running()) return;
  {
    std::lock_guard g(app_store().lock);
    app_store().value = app;
  }
  set_qr(std::nullopt);
  set_detail(std::string(kNoSession));
  set_state("error");
}

bool end_for_quit(std::chrono::milliseconds limit) {
  closed = true;
  const SwitchOff off = switch_off();
  {
    // Ended at once, without the lifecycle lock (a start may hold it while the keychain is slow);
    // the stop below joins its threads.
    std::lock_guard g(WATCH().lock);
    if (WATCH().value) end_bridge_now(*WATCH().value);
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  start_joinable([off, done] {
    // Told done however the stop ends (what escapes it is logged by the thread's wrapper).
    struct Done {
      std::shared_ptr<std::promise<void>> p;
      ~Done() { p->set_value(); }
    } told{done};
    stop_watch(off);
  }).detach();
  if (stopped.wait_for(limit) == std::future_status::ready) return true;
  log(kArea, "the watch did not stop within {} ms; quitting without it", limit.count());
  return false;
}

Status start_watch(const platform::AppHandle& app) { return start_watch(app, start_ticket()).value_or(Status{}); }

void stop_watch(SwitchOff off) {
  std::lock_guard lifecycle(lifecycle_lock());
  {
    std::lock_guard g(WATCH().lock);
    // Started on a wish read after this switch-off: the user switched on again meanwhile.
    if (WATCH().value && WATCH().value->ticket >= off.number) return;
  }
  stop_locked();
}

void stop_watch() { stop_watch(switch_off()); }

std::optional<Status> restart_watch(const platform::AppHandle& app, StartTicket ticket,
                                    const std::function<void()>& between) {
  if (app && app->on_main_thread()) return Status{Error{"the Zalo watch is never restarted on the main thread"}};
  std::lock_guard lifecycle(lifecycle_lock());
  // A switch-off since the restart was asked for wins: nothing is started again.
  if (switched_off_since(ticket)) return std::nullopt;
  stop_locked();
  if (between) between();
  return start_locked(app, ticket);
}

bool watch_running() {
  std::lock_guard g(WATCH().lock);
  return WATCH().value != nullptr;
}

std::string watch_state() {
  std::lock_guard g(state_store().lock);
  return state_store().state.empty() ? "idle" : state_store().state;
}

std::string watch_detail() {
  std::lock_guard g(detail_store().lock);
  return detail_store().value;
}

std::optional<std::string> current_qr() {
  std::lock_guard g(qr_store().lock);
  return qr_store().value;
}

bool last_detail_is_resync_progress() { return watch_detail() == kResyncDetail; }

WatchStats watch_stats() {
  msg_outbox::Stats o = msg_outbox::stats();
  std::string capture_error;
  {
    std::lock_guard g(delivery_error().lock);
    capture_error = delivery_error().value;
  }
  WatchStats s;
  s.state = watch_state();
  s.detail = watch_detail();
  s.seen = MESSAGES_SEEN.load();
  s.malformed = MESSAGES_MALFORMED.load();
  s.skipped = MESSAGES_SKIPPED.load();
  s.delivered = o.sent;
  s.failed = o.queued + o.dropped;
  s.last_brief_at_ms = o.last_sent_at_ms;
  s.last_error = capture_error.empty() ? o.last_error : capture_error;
  s.api_base = settings::service().origin;
  return s;
}

std::optional<std::string> reported_watch_state() {
  {
    std::lock_guard g(state_store().lock);
    if (!state_store().state.empty()) return state_store().state;
  }
  if (zalo_optin::is_enabled()) return "idle";
  auto stored = kc_get(kItemScope);
  if (stored && !*stored) return std::nullopt;
  return "idle";
}

void set_status_listener(StatusListener listener) {
  std::lock_guard g(listener_store().lock);
  listener_store().value = std::move(listener);
}

void set_state(const std::string& state) {
  std::uint64_t number;
  {
    std::lock_guard g(state_store().lock);
    if (tl_generation != 0 && state_store().live_generation != tl_generation) return;
    state_store().state = state;
    number = ++state_store().number;
  }
  notify_listener(state, number);
}

void set_detail(const std::string& detail) {
  if (!generation_live()) return;
  std::lock_guard g(detail_store().lock);
  detail_store().value = detail;
}

void set_qr(std::optional<std::string> qr) {
  if (!generation_live()) return;
  std::lock_guard g(qr_store().lock);
  qr_store().value = std::move(qr);
}

// ---- events and capture ------------------------------------------------------------------------

namespace {

void capture(const platform::AppHandle& app, const json& ev, bool old) {
  ++MESSAGES_SEEN;
  auto id = ev.find("msgId");
  if (id == ev.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    ++MESSAGES_MALFORMED;
    log(kArea, "unparseable message event (no usable msgId), dropped");
    return;
  }
  msg_outbox::OutboxMessage rec;
  rec.source = "zalo";
  rec.kind = string_or(ev, "kind");
  rec.thread_id = string_or(ev, "threadId");
  rec.sender_id = string_or(ev, "senderId");
  rec.sender_name = string_or(ev, "senderName");
  rec.msg_id = id->get<std::string>();
  rec.ts = string_or(ev, "ts");
  rec.preview = string_or(ev, "preview");
  rec.content = string_or(ev, "content");
  rec.thread_name = string_or(ev, "threadName");
  rec.msg_type = string_or(ev, "msgType");
  auto self = ev.find("isSelf");
  rec.is_self = self != ev.end() && self->is_boolean() && self->get<bool>();

  const std::uint64_t baseline = old ? CATCHUP_BASELINE.load() : LAST_SEEN_TS.load();
  const std::uint64_t ts = parse_u64(rec.ts).value_or(0);
  if (ts != 0 && sat_add(ts, 5000) < baseline && !(old && rec.is_self)) {
    ++MESSAGES_SKIPPED;
    return;
  }
  const bool group = rec.kind == "group";
  if (app && msg_outbox::append(*app, rec)) {
    if (ts != 0) {
      std::uint64_t now = now_ms();
      if (now != 0 && sat_add(now, kDayMs) < ts) {
        log(kArea, "refusing implausible future cursor ts={} (now={})", ts, now);
      } else {
        std::uint64_t cur = LAST_SEEN_TS.load();
        while (cur < ts && !LAST_SEEN_TS.compare_exchange_weak(cur, ts)) {
        }
      }
    }
    if (old) advance_resume(group, rec.msg_id, ts);
    return;
  }
  if (old) (group ? RESUME_BLOCKED_GROUP : RESUME_BLOCKED_DM) = true;
  bool was_empty;
  {
    std::lock_guard g(delivery_error().lock);
    was_empty = delivery_error().value.empty();
    delivery_error().value = std::string(kCaptureFailed);
  }
  log(kArea, "message capture failed: {}", kCaptureFailed);
  if (was_empty) tell_state_again();
}

void walk_summary(const json& ev) {
  const std::uint64_t count = nonneg_or_zero(ev, "count");
  const std::uint64_t emitted = nonneg_or_zero(ev, "emitted");
  const std::uint64_t pages = nonneg_or_zero(ev, "pages");
  const std::string kind = string_or(ev, "kind", "?");
  bool complete = emitted >= count;
  if (auto c = ev.find("complete"); c != ev.end() && c->is_boolean()) complete = c->get<bool>();
  const std::string stop = string_or(ev, "stop");
  std::string resumed = "start unknown";
  if (auto r = ev.find("resumed"); r != ev.end() && r->is_boolean()) resumed = r->get<bool>() ? "resumed" : "from the beginning";
  const std::string oldest_at = trimmed(string_or(ev, "oldest_at"));
  if (auto r = ev.find("retried_from_start"); r != ev.end() && r->is_boolean() && r->get<bool>()) {
    log(kArea, "catch-up ({}): Zalo did not recognise the resume point — cleared it and walked from the oldest page", kind);
    forget_resume(kind);
  }
  if (complete) {
    log(kArea, "catch-up ({}, {}) complete: {} messages over {} page(s)", kind, resumed, count, pages);
    if (last_detail_is_resync_progress()) {
      if (oldest_at.empty())
        set_detail("");
      else
        set_detail(fmt::format("đã lấy lịch sử {} từ {} — Zalo không cung cấp phần cũ hơn", kind, oldest_at));
    }
  } else {
    log(kArea, "catch-up ({}) INCOMPLETE after {} page(s), {} messages: {}", kind, pages, count, stop);
    set_detail(fmt::format(
        "lịch sử {} dài hơn mức lấy được trong một lượt — {} tin đã lấy, phần gần đây nhất có thể còn thiếu", kind, count));
  }
}

}  // namespace

void handle_event(const platform::AppHandle& app, const json& event) {
  if (!event.is_object()) return;
  auto name_it = event.find("event");
  if (name_it == event.end() || !name_it->is_string()) return;
  const std::string& name = name_it->get_ref<const std::string&>();
  if (name == "qr") {
    auto image = event.find("image");
    set_qr(image != event.end() && image->is_string() ? std::optional<std::string>(image->get<std::string>())
                                                       : std::nullopt);
    set_state("qr");
    emit(app, "zalo:qr", event);
  } else if (name == "qr_scanned") {
    set_qr(std::nullopt);
    set_state("scanned");
    auto dn = event.find("displayName");
    emit(app, "zalo:status", {{"state", "scanned"}, {"displayName", dn != event.end() ? *dn : json(nullptr)}});
  } else if (name == "qr_expired" || name == "qr_declined") {
    set_qr(std::nullopt);
    set_detail("");
    set_state(name);
    emit(app, "zalo:status", {{"state", name}});
  } else if (name == "login_info") {
    auto creds = ZaloCreds::from_value(event);
    if (!creds) {
      log(kArea, "bad login_info: {}", creds.error());
      return;
    }
    save_creds(*creds);
    emit(app, "zalo:status", {{"state", "session_saved"}});
  } else if (name == "listener_connected") {
    set_qr(std::nullopt);
    set_detail("");
    CONNECTED_AT_MS = now_ms();
    CATCHUP_BASELINE = LAST_SEEN_TS.load();
    RESUME_BLOCKED_DM = false;
    RESUME_BLOCKED_GROUP = false;
    RECONNECT_NOW = false;
    set_state("watching");
    emit(app, "zalo:status", {{"state", "watching"}});
  } else if (name == "listener_closed") {
    std::string description = string_or(event, "description");
    set_qr(std::nullopt);
    set_detail(description);
    set_state("disconnected");
    emit(app, "zalo:status", {{"state", "disconnected"}, {"detail", description}});
  } else if (name == "message" || name == "old_message") {
    capture(app, event, name == "old_message");
  } else if (name == "old_messages") {
    walk_summary(event);
  }
}

bool request_catchup(ZaloSession& session, bool from_start) {
  CATCHUP_BASELINE = LAST_SEEN_TS.load();
  RESUME_BLOCKED_DM = false;
  RESUME_BLOCKED_GROUP = false;
  ResumePoints points = resume_points();
  bool accepted = false, failed = false;
  for (auto [type, point] : {std::pair<const char*, ResumePoint>{"user", points.dm}, {"group", points.group}}) {
    json params = {{"threadType", type}, {"sinceMsgId", from_start ? std::string() : point.id}};
    auto reply = session.request("request_old", std::move(params), timings().request_old_timeout);
    if (!reply) {
      log(kArea, "catch-up request ({}) failed: {}", type, reply.error());
      failed = true;
      continue;
    }
    bool declined = false;
    if (auto r = reply->find("result"); r != reply->end() && r->is_object()) {
      auto a = r->find("alreadyRunning");
      declined = a != r->end() && a->is_boolean() && a->get<bool>();
    }
    if (declined) {
      log(kArea, "catch-up ({}) declined — a walk is already running", type);
      failed = true;
      continue;
    }
    accepted = true;
  }
  return accepted && !(from_start && failed);
}

bool resync_history() {
  std::shared_ptr<ZaloSession> session;
  {
    std::lock_guard g(WATCH().lock);
    if (!WATCH().value) return false;
    session = WATCH().value->session;
  }
  reset_cursor();
  set_detail(std::string(kResyncDetail));
  if (request_catchup(*session, true)) return true;
  set_detail("");
  return false;
}

}  // namespace ombrix::relay_zalo
