// A stand-in computer-use driver for tests and the development build: speaks the driver's
// line-delimited JSON-RPC on standard input and output, answers from a script and logs what it
// receives.
//
// Environment: OMBRIX_FAKE_CUA_SCRIPT names a JSON script (optional; without one every request
// gets a plausible success). Script members, all optional:
//   "log": file that gets one JSON record per line: {"event":"start","pid","argv","env"} at
//          start (env: the CUA_* and OMBRIX_* variables), {"event":"recv","pid","line"} for
//          every line received, {"event":"reply","pid","id"} just before each answer, and
//          {"event":"grandchild_pipe_closed","pid"} (see "grandchild").
//   "banner": a line written to standard output before anything else.
//   "exit_after_calls": N, exit after answering N tool calls.
//   "stop_reading_after": N, stop reading standard input after N lines (and never exit).
//   "grandchild": true, start a process in a session of its own that holds standard output open
//          without writing, and logs when the reading side has been closed.
//   "replies": {"initialize" | <tool name> | "*": Reply or [Reply, ...]}. A list is picked by the
//          start number (the count of "start" records in the log), its last entry repeating.
// Reply members: "delay_ms"; "before": lines written first; "invalid_utf8": true writes a line
// that is not UTF-8 first; "ping": true sends a ping request with the same id first; then one of
// "exit": true (exit without answering), "silent": true (no answer), "raw": lines written
// instead of an answer, "error": value, or "result": value. "{id}" in lines becomes the id.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using json = nlohmann::json;

json script = json::object();
std::string log_path;
std::mutex out_mutex;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void log_record(json record) {
  if (log_path.empty()) return;
  record["pid"] = ::getpid();
  std::string line = dump(record) + "\n";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void write_out(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::string bytes = line + "\n";
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int count_starts() {
  if (log_path.empty()) return 0;
  std::ifstream in(log_path);
  std::string line;
  int starts = 0;
  while (std::getline(in, line)) {
    json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("event", "") == "start") ++starts;
  }
  return starts;
}

std::string with_id(std::string line, const json& id) {
  const std::string text = dump(id);
  for (auto at = line.find("{id}"); at != std::string::npos; at = line.find("{id}", at + text.size()))
    line.replace(at, 4, text);
  return line;
}

json default_result(const std::string& key, const json& arguments) {
  if (key == "initialize")
    return {{"protocolVersion", "2024-11-05"},
            {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "fake-cua-driver"}, {"version", "0"}}}};
  if (key == "check_permissions")
    return {{"structuredContent",
             {{"accessibility", true}, {"screen_recording", true}, {"source", {{"attribution", "host"}}}}}};
  if (key == "get_window_state")
    return {{"content", json::array({{{"type", "text"}, {"text", "1 window: Fake Editor"}}})},
            {"structuredContent", {{"windows", json::array({{{"app", "Fake Editor"}, {"title", "notes.txt"}}})}}}};
  return {{"content", json::array({{{"type", "text"}, {"text", key + " done"}}})},
          {"structuredContent", {{"tool", key}, {"arguments", arguments}}}};
}

json pick_reply(const std::string& key, int start) {
  const json& replies = script.value("replies", json::object());
  const json* rule = nullptr;
  if (replies.contains(key))
    rule = &replies[key];
  else if (key != "initialize" && replies.contains("*"))
    rule = &replies["*"];
  if (!rule) return json::object();
  if (rule->is_array()) {
    if (rule->empty()) return json::object();
    size_t at = start > 0 ? static_cast<size_t>(start - 1) : 0;
    return (*rule)[std::min(at, rule->size() - 1)];
  }
  return *rule;
}

void grandchild() {
  pid_t pid = ::fork();
  if (pid != 0) return;
  // Out of the driver's process group, as a daemon it started would be: ending the driver's
  // group does not end it.
  ::setsid();
  ::close(0);
  // Holds standard output open and waits until its reading side is gone.
  pollfd p{1, 0, 0};
  int rc = ::poll(&p, 1, 30000);
  if (rc > 0 && (p.revents & POLLERR)) log_record({{"event", "grandchild_pipe_closed"}});
  std::_Exit(0);
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* path = std::getenv("OMBRIX_FAKE_CUA_SCRIPT"); path && *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    script = json::parse(text.str(), nullptr, false);
    if (!script.is_object()) {
      std::cerr << "fake-cua-driver: unreadable script\n";
      return 2;
    }
  }
  log_path = script.value("log", "");
  const int start = count_starts() + 1;

  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (name.rfind("CUA_", 0) == 0 || name.rfind("OMBRIX_", 0) == 0) env[name] = entry.substr(eq + 1);
  }
  log_record({{"event", "start"}, {"argv", args}, {"env", env}, {"start", start}});

  if (script.value("grandchild", false)) grandchild();
  if (script.contains("banner")) write_out(script["banner"].get<std::string>());

  // Lines are logged as they arrive, so that the log shows whether a request came in before the
  // previous answer went out.
  Inbox inbox;
  const long stop_after = script.value("stop_reading_after", -1L);
  std::thread([&inbox, stop_after] {
    std::string buffer;
    char chunk[4096];
    long count = 0;
    for (;;) {
      if (stop_after >= 0 && count >= stop_after) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        log_record({{"event", "recv"}, {"line", line}});
        ++count;
        std::lock_guard lock(inbox.mutex);
        inbox.lines.push_back(std::move(line));
        inbox.ready.notify_all();
        if (stop_after >= 0 && count >= stop_after) break;
      }
    }
    std::lock_guard lock(inbox.mutex);
    inbox.closed = true;
    inbox.ready.notify_all();
  }).detach();

  long calls = 0;
  const long exit_after = script.value("exit_after_calls", -1L);
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.ready.wait(lock, [&] { return !inbox.lines.empty() || inbox.closed; });
      if (inbox.lines.empty()) std::_Exit(0);
      line = std::move(inbox.lines.front());
      inbox.lines.pop_front();
    }
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) continue;
    const json id = message["id"];
    const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
    std::string key = method;
    json arguments = json::object();
    if (method == "tools/call") {
      const json params = message.value("params", json::object());
      key = params.value("name", "");
      arguments = params.value("arguments", json::object());
    }
    const json reply = pick_reply(key, start);

    if (long delay = reply.value("delay_ms", 0L); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    for (const auto& before : reply.value("before", json::array())) write_out(with_id(before.get<std::string>(), id));
    if (reply.value("invalid_utf8", false)) write_out("\xff\xfe not text");
    if (reply.value("ping", false)) write_out(dump({{"id", id}, {"jsonrpc", "2.0"}, {"method", "ping"}}));
    if (reply.value("exit", false)) std::_Exit(0);
    if (reply.value("silent", false)) continue;
    // Logged first: once the answer is out, the next request may arrive at once.
    log_record({{"event", "reply"}, {"id", id}});
    if (reply.contains("raw")) {
      for (const auto& raw : reply["raw"]) write_out(with_id(raw.get<std::string>(), id));
    } else if (reply.contains("error")) {
      write_out(dump({{"error", reply["error"]}, {"id", id}, {"jsonrpc", "2.0"}}));
    } else {
      json result = reply.contains("result") ? reply["result"] : default_result(key, arguments);
      write_out(dump({{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}));
    }
    if (method == "tools/call" && ++calls == exit_after) std::_Exit(0);
  }
}
