#include "log.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace ombrix {

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(area.size() + message.size() + 3);
  line.append(area).append(": ");
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');

  // One lock for the whole process keeps lines from interleaving; write() in a loop so a
  // partial write still ends up as the whole line.
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may log during exit
  std::lock_guard guard(*lock);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ombrix

namespace ombrix {

void fatal(std::string_view message) {
  log_line("fatal", message);
  ::_exit(101);
}

}  // namespace ombrix
