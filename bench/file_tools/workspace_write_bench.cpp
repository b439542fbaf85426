// The workspace write (its arguments read, the folder opened step by step without following
// links, a new file written, flushed and renamed over the old by descriptor) against the bare
// write a user would pick: open, write, fsync, close of the same file. Alternated, medians, and
// their ratio per size.

#include "fake_app.hpp"
#include "keychain.hpp"
#include "relay_ws.hpp"
#include "workspace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/timing.hpp"

namespace {

using ombrix::bench::median;
using ombrix::bench::time_ms;

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 40;

void bare_write(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  ombrix::platform::set_keychain(std::make_shared<ombrix::platform::MemoryKeychain>());
  std::string pattern = (fs::temp_directory_path() / "ombrix-wsbench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  auto ws = ombrix::workspace::set(pattern);
  if (!ws) return 1;
  fs::create_directories(fs::path(*ws) / "notes");
  ombrix::platform::FakeApp app;
  for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20}) {
    const std::string content(size, 'x');
    const std::string args = nlohmann::json{{"relative_path", "notes/tool.txt"}, {"content", content}}.dump();
    const std::string bare_path = *ws + "/notes/bare.txt";
    std::vector<double> bare, tool;
    for (int i = 0; i < kRuns + 3; ++i) {
      double b = time_ms([&] { bare_write(bare_path, content); });
      double t = time_ms([&] {
        if (!ombrix::relay_ws::run(app, args).ok()) std::abort();
      });
      if (i < 3) continue;  // warm-up
      bare.push_back(b);
      tool.push_back(t);
    }
    std::printf("%8zu bytes: bare write+fsync %.3f ms, workspace write %.3f ms, ratio %.2f (medians of %d)\n", size,
                median(bare), median(tool), median(tool) / median(bare), kRuns);
  }
  fs::remove_all(pattern);
  return 0;
}
