#include "pushclient.hpp"

#include "jsonrec.hpp"
#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "pushmap.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "url.hpp"
#include "window.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <thread>

namespace ombrix::pushclient {

Result<std::optional<std::string>> keyring_read(std::string_view account) {
  auto read = platform::keychain()->get(build::keychain_service, account);
  if (!read) log("pushclient", "keyring get {}: {}", account, read.error());
  return read;
}

std::optional<std::string> keyring_get(std::string_view account) {
  auto read = keyring_read(account);
  if (!read) return std::nullopt;
  return std::move(read.value());
}

void keyring_set(std::string_view account, std::string_view value) {
  auto written = platform::keychain()->set(build::keychain_service, account, value);
  if (!written) log("pushclient", "keyring set {}: {}", account, written.error());
}

void keyring_delete(std::string_view account) {
  auto removed = platform::keychain()->remove(build::keychain_service, account);
  if (!removed) log("pushclient", "keyring delete {}: {}", account, removed.error());
}

}  // namespace ombrix::pushclient

// ---- service calls ----


namespace ombrix::pushclient {
namespace {

std::atomic<long long>& session_limit_ms() {
  static auto* limit = new std::atomic<long long>(kSessionTimeLimit.count());
  return *limit;
}

}  // namespace

Result<RefreshResp> RefreshResp::decode(const nlohmann::json& v) {
  if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
  auto access = jsonrec::required_string(v, "access_token");
  if (!access) return Error{access.error()};
  auto refresh = jsonrec::required_string(v, "refresh_token");
  if (!refresh) return Error{refresh.error()};
  return RefreshResp{std::move(access.value()), std::move(refresh.value())};
}

Result<EnrollResp> EnrollResp::decode(const nlohmann::json& v) {
  if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
  auto token = jsonrec::required_string(v, "device_refresh_token");
  if (!token) return Error{token.error()};
  auto id = jsonrec::required_string(v, "device_id");
  if (!id) return Error{id.error()};
  return EnrollResp{std::move(token.value()), std::move(id.value())};
}

void set_session_time_limit_for_tests(std::chrono::milliseconds limit) { session_limit_ms() = limit.count(); }

std::optional<httpclient::Client> http_client() {
  httpclient::Limits limits;
  limits.total = std::chrono::milliseconds(session_limit_ms().load());
  limits.max_body = kSessionMaxBody;
  auto client = httpclient::Client::build(limits);
  if (!client) {
    log("pushclient", "build http client: {}", client.error());
    return std::nullopt;
  }
  return std::move(client.value());
}

RefreshResult post_refresh(const httpclient::Client& client, const std::string& url, const nlohmann::json& body) {
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.json_body = body.dump();
  auto reply = client.send(request);
  if (!reply) {
    log("pushclient", "POST {} failed: {}", url, reply.error());
    return {};
  }
  if (reply->status == 401) {
    log("pushclient", "POST {} status 401 (device token revoked)", url);
    return {RefreshOutcome::revoked, std::nullopt};
  }
  if (reply->success()) {
    // The reply carries the live tokens: the parser's own message quotes what it read, so only
    // the kind of failure and its position are told.
    std::string why;
    try {
      auto decoded = RefreshResp::decode(nlohmann::json::parse(reply->body));
      if (decoded) return {RefreshOutcome::tokens, std::move(decoded.value())};
      why = decoded.error();
    } catch (const nlohmann::json::parse_error& e) {
      why = fmt::format("invalid JSON at byte {}", e.byte);
    } catch (const nlohmann::json::exception& e) {
      why = fmt::format("JSON error {}", e.id);
    }
    log("pushclient", "POST {} decode failed: {}", url, why);
    return {};
  }
  log("pushclient", "POST {} status {}", url, reply->status_text());
  return {};
}

namespace detail {

std::optional<std::string> call(const httpclient::Client& client, const std::string& method, const std::string& url,
                                const nlohmann::json* body, const std::optional<std::string>& bearer) {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  if (body != nullptr) request.json_body = body->dump();
  request.bearer = bearer;
  auto reply = client.send(request);
  if (!reply) {
    log("pushclient", "{} {} failed: {}", method, url, reply.error());
    return std::nullopt;
  }
  if (!reply->success()) {
    log("pushclient", "{} {} status {}", method, url, reply->status_text());
    return std::nullopt;
  }
  return std::move(reply->body);
}

}  // namespace detail
}  // namespace ombrix::pushclient

// ---- device enrolment and access tokens ----



namespace ombrix::pushclient {
namespace {

// Holds enrolment and refresh apart across the relay, the outbox drain and the poll.
std::mutex& SESSION_LOCK() {
  static auto* m = new std::mutex;
  return *m;
}

std::mutex& random_lock() {
  static auto* m = new std::mutex;
  return *m;
}
RandomSource& random_override() {
  static auto* s = new RandomSource;
  return *s;
}

bool system_random(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The user-chosen name of the machine (systemd's PRETTY_HOSTNAME), if any.
std::optional<std::string> pretty_host_name() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string value = line.substr(16);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// The device's token and id when the keychain would not store them: kept for the life of the
// process, so that a desktop without a working keychain stays one device with one live token.
// Guarded by SESSION_LOCK.
struct KeptInMemory {
  std::optional<std::string> value;
  bool logged = false;
};
KeptInMemory& kept(std::string_view account) {
  static auto* token = new KeptInMemory;
  static auto* id = new KeptInMemory;
  return account == "device_id" ? *id : *token;
}

// A session item: the one kept in memory (newer than the keychain's), else the keychain's. A
// read failure is an error (logged), never "not set": taken as not set, it would enrol anew.
Result<std::optional<std::string>> session_item(std::string_view account) {
  if (auto& k = kept(account); k.value) return k.value;
  return keyring_read(account);
}

void store_session_item(std::string_view account, const std::string& value) {
  auto& k = kept(account);
  auto written = platform::keychain()->set(build::keychain_service, account, value);
  if (written) {
    k.value.reset();
    k.logged = false;
    return;
  }
  k.value = value;
  if (!k.logged) log("pushclient", "keyring set {}: {} (kept in memory while the program runs)", account, written.error());
  k.logged = true;
}

// After a 401: forgets the token only when it is still the one that was sent; another caller
// may have rotated it meanwhile, and the newer one is live.
void forget_refresh_token(const std::string& sent) {
  auto& k = kept("device_refresh_token");
  if (k.value) {
    if (*k.value == sent) k.value.reset();
    return;
  }
  auto stored = keyring_read("device_refresh_token");
  if (stored && *stored && **stored == sent) keyring_delete("device_refresh_token");
}

std::optional<Enrolment> ensure_enrolled_locked(platform::App& app) {
  auto stored_token = session_item("device_refresh_token");
  if (!stored_token) return std::nullopt;
  auto stored_id = session_item("device_id");
  if (!stored_id) return std::nullopt;
  if (*stored_token && *stored_id) return Enrolment{**stored_token, **stored_id};

  const std::string origin = settings::service().origin;
  bool has_main = false;
  app.post_and_wait([&] { has_main = app.has_window(window::kMainLabel); });
  if (!has_main) return std::nullopt;
  // The main window's webview shares the application's one web context.
  auto cookies = app.cookies_for_url_blocking(origin + "/api/v1/auth");
  if (!cookies) {
    log("pushclient", "read cookies failed: {}", cookies.error());
    return std::nullopt;
  }
  const platform::Cookie* session = nullptr;
  for (const auto& c : cookies.value()) {
    if (c.name == "ombrix_rt") {
      session = &c;
      break;
    }
  }
  if (session == nullptr) return std::nullopt;

  const std::string device_id = *stored_id ? **stored_id : new_device_id();
  nlohmann::json body = {{"device_id", device_id},
                         {"device_name", device_name()},
                         {"platform", "macos"},
                         {"refresh_token", session->value}};
  auto client = http_client();
  if (!client) return std::nullopt;
  auto reply = post_json<EnrollResp>(*client, origin + "/api/v1/auth/desktop/enroll", body, std::nullopt);
  if (!reply) return std::nullopt;
  store_session_item("device_refresh_token", reply->device_refresh_token);
  store_session_item("device_id", device_id);
  return Enrolment{reply->device_refresh_token, device_id};
}

// The refresh client: kept for the program's life like the other service clients, so that a
// refresh reuses its connection and trust store. Used under SESSION_LOCK only.
std::optional<httpclient::Client> refresh_client() {
  static auto& kept = *new httpclient::KeptClient(httpclient::Limits{});
  auto client = kept.get();
  if (!client) {
    log("pushclient", "build http client: {}", client.error());
    return std::nullopt;
  }
  httpclient::Limits limits;
  limits.total = std::chrono::milliseconds(session_limit_ms().load());
  limits.max_body = kSessionMaxBody;
  return client->with_limits(limits);
}

std::optional<std::string> mint_access_locked(const std::string& refresh_token) {
  auto client = refresh_client();
  if (!client) return std::nullopt;
  auto result = post_refresh(*client, settings::service().origin + "/api/v1/auth/refresh",
                             {{"refresh_token", refresh_token}});
  switch (result.outcome) {
    case RefreshOutcome::tokens:
      store_session_item("device_refresh_token", result.tokens->refresh_token);
      // An id kept in memory goes to the keychain as soon as it takes writes again.
      if (auto id = kept("device_id").value) store_session_item("device_id", *id);
      return std::move(result.tokens->access_token);
    case RefreshOutcome::revoked:
      // The device id stays, so the next enrolment reuses it.
      forget_refresh_token(refresh_token);
      return std::nullopt;
    case RefreshOutcome::failed:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string device_name_from(const std::optional<std::string>& device, const std::optional<std::string>& host) {
  std::string name;
  if (device && !device->empty() && text::is_valid_utf8(*device)) {
    name = *device;
  } else if (host && text::is_valid_utf8(*host)) {
    name = *host;
  } else {
    name = "LocalHost";
  }
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return "macos";
  return std::string(text::take_chars(trimmed, 64));
}

std::string device_name() { return device_name_from(pretty_host_name(), host_name()); }

void set_random_source_for_tests(RandomSource source) {
  std::lock_guard guard(random_lock());
  random_override() = std::move(source);
}

std::string new_device_id() {
  unsigned char bytes[16];
  bool ok;
  {
    std::lock_guard guard(random_lock());
    ok = random_override() ? random_override()(bytes, sizeof bytes) : system_random(bytes, sizeof bytes);
  }
  if (!ok) return "dev-" + std::to_string(::getpid());
  return text::hex(bytes, sizeof bytes);
}

std::optional<Enrolment> ensure_enrolled(platform::App& app) {
  std::lock_guard guard(SESSION_LOCK());
  return ensure_enrolled_locked(app);
}

std::optional<std::string> mint_access(const std::string& refresh_token) {
  std::lock_guard guard(SESSION_LOCK());
  return mint_access_locked(refresh_token);
}

std::optional<Access> access_and_device(platform::App& app) {
  // One lock over both steps: a second caller must read the token this refresh stores, not the
  // one it used.
  std::lock_guard guard(SESSION_LOCK());
  auto enrolment = ensure_enrolled_locked(app);
  if (!enrolment) return std::nullopt;
  auto access = mint_access_locked(enrolment->refresh_token);
  if (!access) return std::nullopt;
  return Access{std::move(*access), std::move(enrolment->device_id)};
}

// ---- notification poll ----

std::atomic<bool> RUNNING{false};
Cursor LAST_CURSOR;

namespace {

std::mutex& poll_config_lock() {
  static auto* m = new std::mutex;
  return *m;
}
PollTimings& poll_timings() {
  static auto* t = new PollTimings;
  return *t;
}
WatchStateReporter& watch_state_reporter() {
  static auto* r = new WatchStateReporter;
  return *r;
}

std::optional<std::string> reported_watch_state() {
  WatchStateReporter reporter;
  {
    std::lock_guard guard(poll_config_lock());
    reporter = watch_state_reporter();
  }
  if (!reporter) return std::nullopt;
  return reporter();
}

void poll_thread(platform::AppHandle app) {
  try {
    PollTimings timings;
    {
      std::lock_guard guard(poll_config_lock());
      timings = poll_timings();
    }
    std::this_thread::sleep_for(timings.first_delay);
    if (RUNNING.exchange(true)) return;
    if (auto cursor = load_persisted_cursor()) {
      std::lock_guard guard(LAST_CURSOR.lock);
      LAST_CURSOR.value = *cursor;
    }
    for (;;) {
      try {
        run_cycle(*app);
      } catch (const std::exception& e) {
        log("pushclient", "poll cycle failed: {}", e.what());
      }
      std::this_thread::sleep_for(timings.interval);
    }
  } catch (const std::exception& e) {
    log("pushclient", "poll thread ended: {}", e.what());
  } catch (...) {
    log("pushclient", "poll thread ended: unknown error");
  }
}

}  // namespace

void set_poll_timings_for_tests(PollTimings timings) {
  std::lock_guard guard(poll_config_lock());
  poll_timings() = timings;
}

void set_watch_state_reporter(WatchStateReporter reporter) {
  std::lock_guard guard(poll_config_lock());
  watch_state_reporter() = std::move(reporter);
}

void spawn(platform::AppHandle app) {
  try {
    std::thread(poll_thread, std::move(app)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

std::optional<std::int64_t> parse_cursor(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign attached so that the lowest value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> load_persisted_cursor() {
  auto stored = keyring_get("cursor");
  if (!stored) return std::nullopt;
  return parse_cursor(*stored);
}

bool show(platform::App& app, const std::string& title, const std::string& body) {
  auto shown = app.notify(title, body);
  if (!shown) {
    log("pushclient", "show notification failed: {}", shown.error());
    return false;
  }
  return true;
}

void run_cycle(platform::App& app) {
  auto access = access_and_device(app);
  if (!access) return;

  std::int64_t since;
  {
    std::lock_guard guard(LAST_CURSOR.lock);
    since = LAST_CURSOR.value;
  }
  std::string suffix;
  if (auto state = reported_watch_state()) suffix = "&zalo=" + percent_encode(*state);
  const std::string url = settings::service().origin + "/api/v1/me/desktop/notifications?since=" +
                          percent_encode(std::to_string(since)) + "&device_id=" + percent_encode(access->device_id) +
                          suffix;
  auto client = http_client();
  if (!client) return;
  auto reply = get_json<pushmap::PollResp>(*client, url, access->access_token);
  if (!reply || !reply->enabled) return;

  std::vector<const pushmap::OutboxItem*> fresh;
  std::int64_t max = since;
  for (const auto& item : reply->items) {
    if (item.id <= since) continue;
    fresh.push_back(&item);
    max = std::max(max, item.id);
  }

  bool all_shown = true;
  if (fresh.size() > 5) {
    all_shown = show(app, std::string(kPollTitle), fmt::format("Bạn có {} thông báo mới.", fresh.size()));
  } else {
    for (const auto* item : fresh) all_shown = show(app, item->title, item->body) && all_shown;
  }
  if (!all_shown) return;

  {
    std::lock_guard guard(LAST_CURSOR.lock);
    LAST_CURSOR.value = max;
  }
  if (max > since) keyring_set("cursor", std::to_string(max));
}

}  // namespace ombrix::pushclient
