#pragma once

// Whether a process is still running, as seen from /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace ombrix::test {

// Whether the task whose stat file this is still runs: present and neither zombie nor dead.
inline bool task_running(const std::string& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Dead means gone, or a zombie whose every thread has ended: a container's init may be slow to
// reap orphans. The first thread turns zombie while the others may still be on their way out,
// holding the process's descriptors; once none runs, its pipes are closed.
inline bool process_alive(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (task_running(dir + "/stat")) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec))
    if (task_running(it->path().string() + "/stat")) return true;
  return false;
}

// Polls until the process is dead or `limit` has passed; true when it died.
inline bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_alive(pid);
}

}  // namespace ombrix::test
