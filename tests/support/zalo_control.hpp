#pragma once

// The test's side of the stand-in bridge's control socket: every stand-in process started while
// the control is installed connects, and the test drives each one by its connection.

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::test {

class ZaloControl {
 public:
  struct Bridge {
    int fd = -1;
    pid_t pid = 0;
    std::vector<std::string> stdin_lines;  // what the stand-in read on its standard input
    pid_t helper = 0;                      // the helper it started, if any
    bool gone = false;
  };

  // Listens on a fresh socket and points OMBRIX_ZALO_CONTROL at it (children inherit it).
  explicit ZaloControl(const std::string& replies = "none") {
    dir_ = std::filesystem::temp_directory_path() / ("zalo-ctl-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    ::setenv("OMBRIX_ZALO_CONTROL", path_.c_str(), 1);
    ::setenv("OMBRIX_ZALO_REPLIES", replies.c_str(), 1);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ZaloControl() {
    ::unsetenv("OMBRIX_ZALO_CONTROL");
    ::unsetenv("OMBRIX_ZALO_REPLIES");
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard g(lock_);
      for (auto& b : bridges_) ::shutdown(b->fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (auto& b : bridges_) ::close(b->fd);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Waits until `count` stand-ins have said hello; the index of the `count`-th of them, or -1. A
  // stand-in that connected but was ended before its hello keeps its place without counting.
  int wait_bridges(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(lock_);
    if (!cv_.wait_for(g, limit, [&] { return ready_count() >= count; })) return -1;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < bridges_.size(); ++i)
      if (bridges_[i]->pid != 0 && ++seen == count) return static_cast<int>(i);
    return -1;
  }
  std::size_t count() {
    std::lock_guard g(lock_);
    return ready_count();
  }
  // The pids of every stand-in that has said hello, in connection order.
  std::vector<pid_t> pids() {
    std::lock_guard g(lock_);
    std::vector<pid_t> out;
    for (auto& b : bridges_)
      if (b->pid != 0) out.push_back(b->pid);
    return out;
  }
  pid_t pid(int i) {
    std::lock_guard g(lock_);
    return bridges_.at(static_cast<std::size_t>(i))->pid;
  }
  // Waits for the stand-in to have read `n` lines; a copy of them.
  std::vector<std::string> wait_stdin(int i, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(lock_);
    auto& b = *bridges_.at(static_cast<std::size_t>(i));
    cv_.wait_for(g, limit, [&] { return b.stdin_lines.size() >= n; });
    return b.stdin_lines;
  }
  // Asks the stand-in to start a helper that holds its output; the helper's pid, or 0.
  pid_t start_helper(int i, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    send(i, {{"cmd", "helper"}});
    std::unique_lock g(lock_);
    auto& b = *bridges_.at(static_cast<std::size_t>(i));
    cv_.wait_for(g, limit, [&] { return b.helper != 0; });
    return b.helper;
  }
  void send(int i, const nlohmann::json& command) {
    int fd;
    {
      std::lock_guard g(lock_);
      fd = bridges_.at(static_cast<std::size_t>(i))->fd;
    }
    std::string line = command.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  // Raw bytes on the stand-in's standard output.
  void write_raw(int i, const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    send(i, {{"cmd", "write"}, {"hex", hex}});
  }
  void write_line(int i, const nlohmann::json& value) { write_raw(i, value.dump() + "\n"); }

 private:
  std::size_t ready_count() {
    std::size_t n = 0;
    for (auto& b : bridges_)
      if (b->pid != 0) ++n;
    return n;
  }
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto b = std::make_shared<Bridge>();
      b->fd = fd;
      std::lock_guard g(lock_);
      bridges_.push_back(b);
      readers_.emplace_back([this, b] { read_loop(*b); });
    }
  }
  void read_loop(Bridge& b) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(b.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto v = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard g(lock_);
        if (v.contains("hello")) b.pid = v["hello"].get<pid_t>();
        if (v.contains("stdin")) b.stdin_lines.push_back(v["stdin"].get<std::string>());
        if (v.contains("helper")) b.helper = v["helper"].get<pid_t>();
        cv_.notify_all();
      }
    }
    std::lock_guard g(lock_);
    b.gone = true;
    cv_.notify_all();
  }

  std::filesystem::path dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Bridge>> bridges_;
  std::vector<std::thread> readers_;
};

}  // namespace ombrix::test
