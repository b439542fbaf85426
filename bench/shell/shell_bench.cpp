// The shell tool's run of a short command against the bare run of the same command in the same
// process: posix_spawn of "sh -c", both pipes read to their end, waitpid. Alternated, medians,
// and their ratio per command.

#include "relay_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/timing.hpp"

extern char** environ;

namespace {

using ombrix::bench::median;
using ombrix::bench::settle;
using ombrix::bench::time_ms;

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 40;

// The same command as plainly as the system runs it.
void bare_run(const std::string& command, const std::string& cwd) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::string sh = "sh", c = "-c", cmd = command;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buf[8192];
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      if (::read(p.fd, buf, sizeof buf) <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  for (const char* command : {"true", "sleep 0.002; echo done", "head -c 100000 /dev/zero"}) {
    std::vector<double> bare, tool;
    for (int i = 0; i < kRuns + 3; ++i) {
      double b = time_ms([&] { bare_run(command, dir); });
      settle();
      double t = time_ms([&] { (void)ombrix::relay_run::execute(command, dir, std::chrono::seconds(10)); });
      settle();
      if (i < 3) continue;  // warm-up
      bare.push_back(b);
      tool.push_back(t);
    }
    std::printf("%-28s bare %.2f ms, shell tool %.2f ms, ratio %.2f (medians of %d)\n", command, median(bare),
                median(tool), median(tool) / median(bare), kRuns);
  }
  return 0;
}
