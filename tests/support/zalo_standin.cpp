// A stand-in for the Zalo bridge "ombrix-zalo": speaks the bridge's JSON-line protocol on its
// standard input and output. Never installed; the dev build places it beside the program.
//
// Driven mode (OMBRIX_ZALO_CONTROL names a Unix socket the test listens on): the stand-in
// connects, says {"hello": pid}, reports every line it reads on its standard input as
// {"stdin": line}, and obeys commands, one JSON object per line:
//   {"cmd":"write","hex":"..."}   raw bytes to standard output (any bytes, the line feed included)
//   {"cmd":"stderr","bytes":N}   N bytes of lines on standard error
//   {"cmd":"exit","code":N}      {"cmd":"signal","sig":N}
//   {"cmd":"close_stdout"}       {"cmd":"stop_stdin"} (stops reading its standard input)
//   {"cmd":"replies","mode":"echo"|"none"}  echo: every request gets {"id","result":{"method","params"}}
//   {"cmd":"helper"}             starts a helper process that keeps the standard streams open and
//                                sleeps until it is killed; says {"helper": pid}
// OMBRIX_ZALO_REPLIES=echo starts in echo mode.
//
// Automatic mode (no control socket), for the dev service: a QR login (a real PNG data URI, the
// scan, the session, the connection and the login reply), or a direct login with stored
// credentials; then a message every OMBRIX_ZALO_INTERVAL_MS (4000); "request_old" walks answered
// with a few old messages and a summary. OMBRIX_ZALO_SCENARIO picks a misbehaviour:
// login_error, hang_login, close_3000, close_1006, crash_at_start, crash_after, bad_line
// (the last four act after OMBRIX_ZALO_AFTER messages, 3 by default).

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

constexpr const char* kQrPng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAIQAAACECAAAAAB0L9x7AAABT0lEQVR42u3azQ6EMAhGUd//pWe2xsgHVG2huS4bw5wFKT/j8SvwHCBAgAABAgSIrRCHeKx3r2fpOCDKI26T53SuQGeEFwdEL4QKen3nLlEjcUDsgbASNHJpgdgTYTYmBhbEPoinhe3zKgpiKkI1qF7jOqXbBjEVkRpkjYZm6lQO4nOENdio4qTeswoZiD6ISNOiElBdXuECBqIUwhpyreBvXGAg6iO8gN6wrC6o9I0JYjlCYaxFyV3SWg1yqrMCUQKhkk8GEg3Oq5saEEsRkTOvyX1UwECUQFg/oAaazNAULmAgyiBUE5L94z4y+ICojxgZkL0ETi/YQZRCjHzYEylwQ1M5iDKI6OIsckF5yxYQfRBqEZL5yMdLbhD7ICKD8aNGF0QbhFqMeQt5EL0RmeWJWrRFGhwQ9RHZD3uyi1cQvRArHhAgQIAAAQJEa8QfHFYhkCS9lnAAAAAASUVORK5CYII=";
// Appears only inside the session the stand-in hands out: the program must never print it.
constexpr const char* kCredentialMarker = "STANDIN-CREDENTIAL-7f3a9c";

std::mutex out_lock;
std::atomic<bool> echo{false};
std::atomic<bool> stdout_closed{false};
std::atomic<bool> stdin_stopped{false};
int control_fd = -1;
std::mutex control_lock;

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void out_raw(const std::string& bytes) {
  std::lock_guard g(out_lock);
  if (!stdout_closed) write_all(1, bytes);
}
void out(const json& v) { out_raw(v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }

void tell_control(const json& v) {
  std::lock_guard g(control_lock);
  if (control_fd >= 0) write_all(control_fd, v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- driven mode ----

void obey(const json& c) {
  std::string cmd = c.value("cmd", "");
  if (cmd == "write") {
    out_raw(from_hex(c.value("hex", "")));
  } else if (cmd == "stderr") {
    size_t n = c.value("bytes", 0);
    std::string line(99, 'e');
    line.push_back('\n');
    std::string chunk;
    while (chunk.size() < n) chunk += line;
    chunk.resize(n);
    write_all(2, chunk);
  } else if (cmd == "exit") {
    ::_exit(c.value("code", 0));
  } else if (cmd == "signal") {
    ::signal(c.value("sig", SIGKILL), SIG_DFL);
    ::raise(c.value("sig", SIGKILL));
  } else if (cmd == "close_stdout") {
    std::lock_guard g(out_lock);
    stdout_closed = true;
    ::close(1);
  } else if (cmd == "stop_stdin") {
    stdin_stopped = true;
  } else if (cmd == "helper") {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Holds the standard streams (the bridge's output among them) and nothing of the test's.
      ::close(control_fd);
      for (;;) ::pause();
    }
    tell_control({{"helper", pid}});
  } else if (cmd == "replies") {
    echo = c.value("mode", "") == "echo";
  }
}

void control_loop() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(control_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      json c = json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (c.is_object()) obey(c);
    }
  }
  // The test has gone: so does the stand-in.
  ::_exit(0);
}

bool connect_control(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  control_fd = fd;
  tell_control({{"hello", ::getpid()}});
  std::thread(control_loop).detach();
  return true;
}

// ---- automatic mode ----

std::string scenario;
int after_n = 3;
std::atomic<bool> connected{false};
std::atomic<bool> walking{false};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

json message_event(const char* event, int n, std::uint64_t ts, const std::string& kind) {
  bool group = kind == "group";
  return {{"event", event},
          {"msgId", "standin-" + std::to_string(::getpid()) + "-" + event + "-" + std::to_string(n)},
          {"kind", kind},
          {"threadId", group ? "group-7" : "thread-1"},
          {"senderId", group ? "user-77" : "user-42"},
          {"senderName", group ? "Minh" : "Lan"},
          {"ts", std::to_string(ts)},
          {"preview", "Tin nhắn thử số " + std::to_string(n)},
          {"content", "Xin chào! Đây là tin nhắn thử số " + std::to_string(n) + " từ trình theo dõi giả lập."},
          {"threadName", group ? "Nhóm thử nghiệm" : "Lan"},
          {"msgType", "webchat"},
          {"isSelf", false}};
}

void messages_loop() {
  int interval = std::atoi(env("OMBRIX_ZALO_INTERVAL_MS", "4000").c_str());
  if (interval <= 0) interval = 4000;
  for (int n = 1;; ++n) {
    sleep_ms(interval);
    out(message_event("message", n, now_ms(), n % 3 == 0 ? "group" : "user"));
    if (n < after_n) continue;
    if (scenario == "crash_after") ::abort();
    if (scenario == "close_3000" || scenario == "close_1006") {
      bool c3000 = scenario == "close_3000";
      out({{"event", "listener_closed"},
           {"code", c3000 ? 3000 : 1006},
           {"description", c3000 ? "Tài khoản đang được dùng ở nơi khác (thử nghiệm)" : "Mất kết nối (thử nghiệm)"}});
      sleep_ms(200);
      ::_exit(0);
    }
    if (scenario == "bad_line" && n == after_n) {
      out_raw(std::string("{\"event\":\"message\",\"content\":\"\xff\xfe broken\"}\n"));
      out_raw("this is not json\n");
      out_raw("{\"event\":\"listener_connected\"} {\"event\":\"listener_connected\"}\n");
    }
  }
}

void log_in(const json& request) {
  const json id = request["id"];
  const json& params = request.contains("params") ? request["params"] : json::object();
  if (scenario == "login_error") {
    out({{"id", id}, {"error", "Đăng nhập Zalo không thành công (thử nghiệm)"}});
    return;
  }
  if (scenario == "hang_login") return;
  if (!params.contains("creds")) {
    out({{"event", "qr"}, {"image", kQrPng}});
    sleep_ms(3000);
    out({{"event", "qr_scanned"}, {"displayName", "Người dùng thử"}});
    sleep_ms(1500);
    out({{"event", "login_info"},
         {"imei", "standin-imei-0001"},
         {"cookie", {{"zpw_sek", kCredentialMarker}}},
         {"userAgent", "ombrix-zalo-standin/1.0"},
         {"language", "vi"}});
  }
  out({{"event", "listener_connected"}});
  out({{"id", id}, {"result", {{"accountId", "standin-account-0001"}}}});
  if (!connected.exchange(true)) std::thread(messages_loop).detach();
}

void walk(std::string type, bool resumed) {
  std::string kind = type == "group" ? "group" : "user";
  std::uint64_t now = now_ms();
  for (int k = 3; k >= 1; --k) {
    out(message_event("old_message", k, now - static_cast<std::uint64_t>(k) * 3600000, kind));
    sleep_ms(50);
  }
  out({{"event", "old_messages"},
       {"count", 3},
       {"emitted", 3},
       {"pages", 1},
       {"kind", kind},
       {"stop", "end"},
       {"oldest_at", "3 giờ trước"},
       {"complete", true},
       {"resumed", resumed},
       {"retried_from_start", false}});
  walking = false;
}

void automatic(const json& request) {
  std::string method = request.value("method", "");
  if (method == "login") {
    std::thread(log_in, request).detach();
  } else if (method == "request_old") {
    bool busy = walking.exchange(true);
    out({{"id", request["id"]}, {"result", {{"alreadyRunning", busy}}}});
    if (!busy) {
      json p = request.value("params", json::object());
      std::thread(walk, p.value("threadType", "user"), !p.value("sinceMsgId", "").empty()).detach();
    }
  } else {
    out({{"id", request["id"]}, {"error", "unknown method"}});
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string control = env("OMBRIX_ZALO_CONTROL");
  const bool driven = !control.empty();
  if (driven) {
    if (!connect_control(control)) return 2;
    echo = env("OMBRIX_ZALO_REPLIES") == "echo";
  } else {
    scenario = env("OMBRIX_ZALO_SCENARIO");
    after_n = std::max(1, std::atoi(env("OMBRIX_ZALO_AFTER", "3").c_str()));
    if (scenario == "crash_at_start") return 3;
  }
  std::string line;
  for (;;) {
    while (stdin_stopped) sleep_ms(1000);
    if (!std::getline(std::cin, line)) break;
    if (driven) {
      tell_control({{"stdin", line}});
      if (echo) {
        json r = json::parse(line, nullptr, false);
        if (r.is_object() && r.contains("id"))
          out({{"id", r["id"]}, {"result", {{"method", r.value("method", "")}, {"params", r.value("params", json::object())}}}});
      }
    } else {
      json r = json::parse(line, nullptr, false);
      if (r.is_object() && r.contains("id")) automatic(r);
    }
  }
  return 0;
}
