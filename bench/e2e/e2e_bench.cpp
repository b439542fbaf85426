// The built program against the development service, both as separate processes, measured from
// outside: the service's own clock says when a directive went out and its result came in, and
// when the first and the last outbox batch arrived. The bare sides, in the same run and taken in
// turns with the program: the curl command lines a user would type, and one kept libcurl
// connection, each with a device token of the bench's own (enrolled as the program enrols).
//   - a directive (run_local_command "true" under a remembered grant) from the service to its
//     result, against a bare POST of a result report plus a bare spawn of "sh -c true";
//     goal: at most 2 ms beyond them;
//   - the drain of 20,000 pre-written outbox records (~1.2 KB each) at the program's start,
//     against the same 400 batch bodies posted; goal: at least 0.8x the kept libcurl connection;
//   - send_local_file of 25 MiB, against the same init, chunk and complete requests.
// Run it through bench/e2e/e2e.sh, which gives it a virtual display, a session bus, a keyring
// and a home of its own.

#include "ombrix/build_settings.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/timing.hpp"

extern char** environ;

namespace {

using ombrix::bench::median;

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kRecords = 20000, kBatch = 50;
constexpr std::size_t kFileBytes = 25u * 1024 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- processes ----

// Runs argv with `input` on its standard input, standard output to `out_file` (or /dev/null),
// and waits; its exit status.
int run(const std::vector<std::string>& argv, const std::string& input = "", const std::string& out_file = "/dev/null") {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], 0);
  posix_spawn_file_actions_addopen(&files, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  for (std::size_t at = 0; at < input.size();) {
    ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child in a process group of its own with its output in a file; stopped with its group.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &files, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once it has ended, else nothing.
  std::optional<int> exited() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(-pid_, SIGKILL);
    return status_;
  }
  void stop() {
    if (status_) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 200 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = 137;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- HTTP with libcurl ----

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(data, size * count);
  return size * count;
}

// One libcurl handle that keeps its connection, trusting the service's CA only.
class Http {
 public:
  explicit Http(std::string ca) : ca_(std::move(ca)), h_(curl_easy_init()) {
    if (h_ == nullptr) throw std::runtime_error("curl_easy_init");
  }
  ~Http() { curl_easy_cleanup(h_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::string> headers;
  };
  Reply request(const std::string& method, const std::string& url, const std::string& content_type = "",
                const std::string& body = "", const std::string& bearer = "") {
    Reply reply;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &reply.headers);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    if (!bearer.empty()) {
      curl_easy_setopt(h_, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
      curl_easy_setopt(h_, CURLOPT_XOAUTH2_BEARER, bearer.c_str());
    }
    if (method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }
  json get_json(const std::string& url) { return json::parse(request("GET", url).body); }
  json post_json(const std::string& url, const json& body, const std::string& bearer = "") {
    auto reply = request("POST", url, "application/json", body.dump(), bearer);
    if (reply.status / 100 != 2) throw std::runtime_error("POST " + url + ": status " + std::to_string(reply.status));
    return json::parse(reply.body);
  }

 private:
  std::string ca_;
  CURL* h_;
};

// ---- the bench ----

struct Figures {
  std::vector<double> program, kept, cli;
};

class Bench {
 public:
  Bench()
      : origin_(ombrix::build::service_origin),
        ca_(ombrix::build::extra_ca_file),
        app_id_(ombrix::build::app_id),
        home_(env_or("HOME", "/tmp")),
        control_(ca_),
        bare_(ca_) {
    work_ = fs::canonical(home_) / "work";
    fs::create_directories(work_);
  }

  void start_service() {
    const std::string port = origin_.substr(origin_.rfind(':') + 1);
    const std::string log = home_ + "/devservice.log";
    auto end = Clock::now() + std::chrono::minutes(5);
    while (true) {
      service_.emplace(std::vector<std::string>{OMBRIX_E2E_DEVSERVICE, "--port", port}, log);
      while (!service_->exited() && read_file(log).find("port " + port + "\n") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto code = service_->exited();
      if (!code) return;
      // 3: the port is taken (another checkout's tests); wait for it.
      if (*code != 3 || Clock::now() > end) throw std::runtime_error("the development service did not start");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  // A device of the bench's own, enrolled with a dashboard cookie as the program enrols.
  void enrol_bare_device() {
    auto page = control_.request("GET", origin_ + "/dashboard");
    std::string cookie;
    for (const auto& h : page.headers) {
      const std::string key = "ombrix_rt=";
      auto at = h.find(key);
      if ((h.rfind("Set-Cookie:", 0) == 0 || h.rfind("set-cookie:", 0) == 0) && at != std::string::npos)
        cookie = h.substr(at + key.size(), h.find(';', at) - at - key.size());
    }
    if (cookie.empty()) throw std::runtime_error("no session cookie from the dashboard");
    auto enrolled = control_.post_json(origin_ + "/api/v1/auth/desktop/enroll",
                                       {{"refresh_token", cookie}, {"device_id", "bench-bare"},
                                        {"device_name", "bench"}, {"platform", "linux"}});
    auto tokens = control_.post_json(origin_ + "/api/v1/auth/refresh",
                                     {{"refresh_token", enrolled["device_refresh_token"]}});
    token_ = tokens["access_token"].get<std::string>();
  }

  // The items the program reads at start: grants for the two tools in the work folder, and the
  // Zalo watch switched on with a stand-in session (so the drain runs).
  void prepare_keyring() {
    const json grants = json::array(
        {json{{"tool", "run_local_command"}, {"root", work_.string()}, {"max_sensitivity", "execute"},
              {"command", "true"}, {"label", "bench"}, {"created_at", 1}, {"expires_at", nullptr}},
         json{{"tool", "send_local_file"}, {"root", work_.string()}, {"max_sensitivity", "external_send"},
              {"command", nullptr}, {"label", "bench"}, {"created_at", 1}, {"expires_at", nullptr}}});
    store("relay_grants", grants.dump());
    store("zalo_watch_enabled", "1");
    store("zalo_session",
          R"({"imei":"standin-imei-0001","cookie":{"zpw_sek":"dev"},"userAgent":"ombrix-zalo-standin/1.0","language":"vi"})");
  }

  // ---- the outbox drain ----

  // One ordinary captured message (~1.2 KB as a record line).
  json record(const std::string& tag, std::size_t i) const {
    std::string content = "Tin nhắn " + std::to_string(i) + ": ";
    while (content.size() < 1000) content += "chào anh, em gửi lại báo giá đơn hàng tháng này nhé. ";
    std::size_t cut = 60;  // the preview ends on a character's first byte
    while ((static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    return json{{"source", "zalo"},       {"kind", "message"},     {"thread_id", "t-" + std::to_string(i % 37)},
                {"sender_id", "u-42"},     {"sender_name", "Anna"}, {"msg_id", tag + "-" + std::to_string(i)},
                {"ts", std::to_string(1760000000000 + i)},         {"preview", content.substr(0, cut)},
                {"content", content},      {"thread_name", "Khách hàng"}, {"msg_type", "text"},
                {"is_self", false}};
  }
  // The twelve keys in the record's order, as the program writes a line.
  static std::string line(const json& r) {
    nlohmann::ordered_json o;
    for (const char* k : {"source", "kind", "thread_id", "sender_id", "sender_name", "msg_id", "ts", "preview",
                          "content", "thread_name", "msg_type", "is_self"})
      o[k] = r[k];
    return o.dump() + "\n";
  }
  void write_outbox(const std::string& tag) {
    const fs::path folder = fs::path(env_or("XDG_DATA_HOME", home_ + "/.local/share")) / app_id_;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = folder / "messages-outbox.jsonl";
    std::string text;
    for (std::size_t i = 0; i < kRecords; ++i) text += line(record(tag, i));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      throw std::runtime_error("cannot write the outbox");
    ::close(fd);
  }
  std::vector<std::string> batch_bodies(const std::string& tag) const {
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < kRecords; at += kBatch) {
      json messages = json::array();
      for (std::size_t i = at; i < at + kBatch; ++i) messages.push_back(record(tag, i));
      bodies.push_back(json{{"device_id", "bench-bare"}, {"messages", messages}}.dump());
    }
    return bodies;
  }
  // The counts only: the full reply copies the latest messages under the lock of the batch endpoint.
  json zalo() { return control_.get_json(origin_ + "/dev/zalo?brief"); }
  void clear_zalo() { control_.post_json(origin_ + "/dev/zalo/clear", json::object()); }

  // The program started on a pre-written outbox: from the first batch to the last, as the service
  // saw them.
  double program_drain(const std::string& tag) {
    program_.reset();
    clear_zalo();
    write_outbox(tag);
    start_program();
    auto end = Clock::now() + std::chrono::minutes(15);
    while (true) {
      json z = zalo();
      if (z["stored"].get<std::uint64_t>() >= kRecords) {
        // Stopped, so that the bare sides run alone.
        program_.reset();
        z = zalo();
        std::fprintf(stderr, "program drain: %llu batches, %llu records sent again\n",
                     static_cast<unsigned long long>(z["batches"].get<std::uint64_t>()),
                     static_cast<unsigned long long>(z["duplicates"].get<std::uint64_t>()));
        return (z["last_batch_us"].get<double>() - z["first_batch_us"].get<double>()) / 1000.0;
      }
      if (program_->exited()) throw std::runtime_error("the program ended during the drain");
      if (Clock::now() > end) throw std::runtime_error("the drain did not finish");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  double kept_drain(const std::string& tag) {
    const auto bodies = batch_bodies(tag);
    clear_zalo();
    auto start = Clock::now();
    for (const auto& b : bodies) {
      auto reply = bare_.request("POST", origin_ + "/api/v1/me/messages:batch", "application/json", b, token_);
      if (reply.status != 200) throw std::runtime_error("bare batch refused");
    }
    const double ms = ms_since(start);
    check_stored("kept libcurl");
    return ms;
  }
  // A user's loop: one curl command per batch file.
  double cli_drain(const std::string& tag) {
    const auto bodies = batch_bodies(tag);
    const fs::path dir = home_ + "/batches";
    fs::create_directories(dir);
    for (std::size_t i = 0; i < bodies.size(); ++i) std::ofstream(dir / (std::to_string(i) + ".json")) << bodies[i];
    clear_zalo();
    auto start = Clock::now();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (curl({"-H", "Content-Type: application/json", "--data-binary", "@" + (dir / (std::to_string(i) + ".json")).string(),
                origin_ + "/api/v1/me/messages:batch"}) != 0)
        throw std::runtime_error("curl batch failed");
    }
    const double ms = ms_since(start);
    check_stored("curl");
    fs::remove_all(dir);
    return ms;
  }
  void check_stored(const char* side) {
    const auto stored = zalo()["stored"].get<std::uint64_t>();
    if (stored != kRecords)
      throw std::runtime_error(std::string(side) + ": " + std::to_string(stored) + " records stored, not " + std::to_string(kRecords));
  }

  // ---- directives ----

  // Sends a directive from the service; how long the service saw from its send to its result.
  double directive(const std::string& tool, const json& args, json* result = nullptr) {
    auto sent = control_.post_json(origin_ + "/dev/relay/directive", {{"tool", tool}, {"args", args.dump()}});
    const std::string id = sent["call_id"];
    auto end = Clock::now() + std::chrono::minutes(3);
    while (Clock::now() < end) {
      const json relay = control_.get_json(origin_ + "/dev/relay");
      for (const auto& c : relay["calls"]) {
        if (c["call_id"] != id || !c.contains("took_us")) continue;
        if (c["result"].value("ok", false) != true) throw std::runtime_error(tool + " failed: " + c["result"].dump());
        if (result) *result = c["result"];
        return c["took_us"].get<double>() / 1000.0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no result for " + id);
  }
  std::string report(int i) const {
    return json{{"call_id", "bare-" + std::to_string(i)}, {"ok", true},
                {"output", {{"exit_code", 0}, {"stdout", ""}, {"stderr", ""}, {"timed_out", false}}}}
        .dump();
  }
  double spawn_true() {
    auto start = Clock::now();
    if (run({"sh", "-c", "true"}) != 0) throw std::runtime_error("sh -c true failed");
    return ms_since(start);
  }
  double kept_report(int i) {
    auto start = Clock::now();
    auto reply = bare_.request("POST", origin_ + "/api/v1/me/desktop/relay/result", "application/json", report(i), token_);
    if (reply.status != 200) throw std::runtime_error("bare report refused");
    return ms_since(start) + spawn_true();
  }
  double cli_report(int i) {
    auto start = Clock::now();
    if (curl({"-H", "Content-Type: application/json", "-d", report(i), origin_ + "/api/v1/me/desktop/relay/result"}) != 0)
      throw std::runtime_error("curl report failed");
    return ms_since(start) + spawn_true();
  }

  // ---- send_local_file ----

  std::string payload() {
    const std::string file = (work_ / "payload.bin").string();
    if (!fs::exists(file)) {
      std::string bytes(kFileBytes, '\0');
      std::mt19937_64 random(7);
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      std::ofstream(file, std::ios::binary) << bytes;
    }
    return file;
  }
  double kept_upload(const std::string& bytes, const std::string& dest) {
    auto start = Clock::now();
    auto init = json::parse(bare_.request("POST", origin_ + "/api/v1/me/workspace/uploads/init", "application/json",
                                          json{{"path", dest}, {"totalSize", bytes.size()}}.dump(), token_)
                                .body);
    const std::string id = init["uploadId"];
    const std::uint64_t chunk = init["chunkSize"];
    std::uint64_t index = 0;
    for (std::uint64_t at = 0; at < bytes.size(); at += chunk, ++index) {
      auto r = bare_.request("POST", origin_ + "/api/v1/me/workspace/uploads/chunk?uploadId=" + id + "&index=" + std::to_string(index),
                             "application/octet-stream", bytes.substr(at, std::min<std::uint64_t>(chunk, bytes.size() - at)), token_);
      if (r.status != 200) throw std::runtime_error("bare chunk refused");
    }
    auto done = bare_.request("POST", origin_ + "/api/v1/me/workspace/uploads/complete", "application/json",
                              json{{"uploadId", id}}.dump(), token_);
    if (done.status != 200) throw std::runtime_error("bare complete refused");
    return ms_since(start);
  }
  // A user's commands: curl for the init (its answer read for the id), one curl per chunk file
  // (split beforehand, not timed), curl for the complete.
  double cli_upload(const std::string& bytes, const std::string& dest) {
    const fs::path dir = home_ + "/chunks";
    fs::create_directories(dir);
    const std::uint64_t chunk = control_.get_json(origin_ + "/dev/files")["chunk_size"];
    std::vector<std::string> parts;
    for (std::uint64_t at = 0; at < bytes.size(); at += chunk) {
      parts.push_back((dir / std::to_string(parts.size())).string());
      std::ofstream(parts.back(), std::ios::binary) << bytes.substr(at, std::min<std::uint64_t>(chunk, bytes.size() - at));
    }
    const std::string answer = (dir / "init.json").string();
    auto start = Clock::now();
    if (curl({"-H", "Content-Type: application/json", "-d", json{{"path", dest}, {"totalSize", bytes.size()}}.dump(),
              origin_ + "/api/v1/me/workspace/uploads/init"},
             answer) != 0)
      throw std::runtime_error("curl init failed");
    const std::string id = json::parse(read_file(answer))["uploadId"];
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (curl({"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + parts[i],
                origin_ + "/api/v1/me/workspace/uploads/chunk?uploadId=" + id + "&index=" + std::to_string(i)}) != 0)
        throw std::runtime_error("curl chunk failed");
    }
    if (curl({"-H", "Content-Type: application/json", "-d", json{{"uploadId", id}}.dump(),
              origin_ + "/api/v1/me/workspace/uploads/complete"}) != 0)
      throw std::runtime_error("curl complete failed");
    const double ms = ms_since(start);
    fs::remove_all(dir);
    return ms;
  }

  void start_program() {
    program_.emplace(std::vector<std::string>{OMBRIX_E2E_PROGRAM}, home_ + "/program.log");
  }
  // Until the program's relay stream is open.
  void wait_for_relay() {
    auto end = Clock::now() + std::chrono::minutes(4);
    while (Clock::now() < end) {
      const json relay = control_.get_json(origin_ + "/dev/relay");
      for (const auto& [id, c] : relay["connections"].items())
        if (id != "bench-bare" && c["open"] == true) return;
      if (program_->exited()) throw std::runtime_error("the program ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("the program's relay did not connect");
  }

  const fs::path& work() const { return work_; }

 private:
  void store(const std::string& account, const std::string& value) {
    if (run({"secret-tool", "store", "--label=" + app_id_ + " " + account, "xdg:schema", app_id_, "service", app_id_,
             "account", account},
            value) != 0)
      throw std::runtime_error("secret-tool store failed");
  }
  // A curl command line as a user types it; the bearer header comes on standard input ("-H @-")
  // rather than on the command line, where other users could read it.
  int curl(std::vector<std::string> args, const std::string& out = "/dev/null") {
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "--cacert", ca_, "-H", "@-"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "Authorization: Bearer " + token_ + "\n", out);
  }

  std::string origin_, ca_, app_id_, home_;
  fs::path work_;
  Http control_, bare_;
  std::string token_;
  std::optional<Child> service_, program_;
};

void print_line(const char* what, const Figures& f, const char* unit = "ms") {
  std::printf("  %-44s program %9.2f %s | curl commands %9.2f %s | kept libcurl %9.2f %s\n", what, median(f.program),
              unit, median(f.cli), unit, median(f.kept), unit);
}

}  // namespace

int main() {
  const int drain_rounds = std::atoi(env_or("OMBRIX_BENCH_DRAIN_ROUNDS", "2").c_str());
  const int directive_rounds = std::atoi(env_or("OMBRIX_BENCH_DIRECTIVE_ROUNDS", "40").c_str());
  const int upload_rounds = std::atoi(env_or("OMBRIX_BENCH_UPLOAD_ROUNDS", "5").c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    Bench bench;
    bench.start_service();
    bench.enrol_bare_device();
    bench.prepare_keyring();

    // The drain: a new program start on a new pre-written outbox for each round.
    Figures drain;
    for (int round = 0; round < drain_rounds; ++round) {
      const std::string tag = "r" + std::to_string(round);
      if (round % 2 == 0) {
        drain.program.push_back(bench.program_drain(tag + "p"));
        drain.kept.push_back(bench.kept_drain(tag + "k"));
        drain.cli.push_back(bench.cli_drain(tag + "c"));
      } else {
        drain.cli.push_back(bench.cli_drain(tag + "c"));
        drain.kept.push_back(bench.kept_drain(tag + "k"));
        drain.program.push_back(bench.program_drain(tag + "p"));
      }
      std::fprintf(stderr, "drain round %d: program %.0f ms, curl %.0f ms, kept libcurl %.0f ms\n", round,
                   drain.program.back(), drain.cli.back(), drain.kept.back());
    }
    bench.start_program();
    bench.wait_for_relay();

    // A directive under a remembered grant.
    const json args = {{"command", "true"}, {"cwd", bench.work().string()}};
    Figures dir;
    for (int i = 0; i < 3; ++i) bench.directive("run_local_command", args);  // warm
    for (int i = 0; i < directive_rounds; ++i) {
      double p = 0, k = 0, c = 0;
      switch (i % 3) {
        case 0: p = bench.directive("run_local_command", args); k = bench.kept_report(i); c = bench.cli_report(i); break;
        case 1: k = bench.kept_report(i); c = bench.cli_report(i); p = bench.directive("run_local_command", args); break;
        default: c = bench.cli_report(i); p = bench.directive("run_local_command", args); k = bench.kept_report(i); break;
      }
      dir.program.push_back(p);
      dir.kept.push_back(k);
      dir.cli.push_back(c);
    }

    // send_local_file of 25 MiB.
    const std::string file = bench.payload();
    const std::string bytes = read_file(file);
    const json send_args = {{"path", file}, {"dest_path", "bench/payload.bin"}};
    Figures up;
    bench.directive("send_local_file", send_args);  // warm
    for (int i = 0; i < upload_rounds; ++i) {
      if (i % 2 == 0) {
        up.program.push_back(bench.directive("send_local_file", send_args));
        up.kept.push_back(bench.kept_upload(bytes, "bench/kept.bin"));
        up.cli.push_back(bench.cli_upload(bytes, "bench/cli.bin"));
      } else {
        up.cli.push_back(bench.cli_upload(bytes, "bench/cli.bin"));
        up.kept.push_back(bench.kept_upload(bytes, "bench/kept.bin"));
        up.program.push_back(bench.directive("send_local_file", send_args));
      }
    }

    std::printf("End to end: the built program against the development service (medians)\n");
    print_line("directive to result (bare: POST + sh -c true)", dir);
    std::printf("    program beyond kept libcurl POST + spawn: %.2f ms (goal: at most 2 ms); beyond curl + spawn: %.2f ms\n",
                median(dir.program) - median(dir.kept), median(dir.program) - median(dir.cli));
    print_line("drain of 20,000 records (400 batches)", drain);
    std::printf("    ratio kept libcurl / program: %.2f (goal: at least 0.80); curl commands / program: %.2f\n",
                median(drain.kept) / median(drain.program), median(drain.cli) / median(drain.program));
    print_line("send_local_file 25 MiB", up);
    std::printf("    throughput ratio program / kept libcurl: %.2f; program / curl commands: %.2f\n",
                median(up.kept) / median(up.program), median(up.cli) / median(up.program));
    std::printf("rounds: drain %d, directive %d, upload %d\n", drain_rounds, directive_rounds, upload_rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
