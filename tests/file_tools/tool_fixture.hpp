#pragma once

#include "fake_app.hpp"
#include "support/local_fixture.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace ombrix::testing {

// The in-memory keychain, a temporary folder and a fake application whose main thread is the
// test's: the tools wait for dialogs, so they run on a worker while the test pumps.
class ToolFixture : public LocalFixture {
 protected:
  template <typename F>
  auto on_worker(F fn) -> decltype(fn()) {
    std::optional<decltype(fn())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result.emplace(fn());
      done = true;
    });
    app->pump_until([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
    return std::move(*result);
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  std::shared_ptr<platform::FakeApp> app = std::make_shared<platform::FakeApp>();
};

// Runs `fn` in a child process whose regular files cannot grow past `limit` bytes (a write
// beyond it fails with "File too large" instead of raising a signal) and returns the text `fn`
// returned. The tests run as root, so a size limit is the dependable way to fail a write.
inline std::string with_file_size_limit(rlim_t limit, const std::function<std::string()>& fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    std::string out = fn();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(pipe_fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

}  // namespace ombrix::testing
