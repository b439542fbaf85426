#include "log.hpp"

#include <unicode/utf8.h>

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace ombrix {

namespace {

// A terminal acts on control characters (colours, the bell, cursor moves, titles), and a log
// line often quotes text from outside: every one of them is written as an escape instead, and
// so is a byte that is not part of valid UTF-8 (a lone 0x9b is a control sequence to some
// terminals).
void append_escaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      for (int64_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", s[k]);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
}

}  // namespace

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(area.size() + message.size() + 3);
  append_escaped(line, area);
  line.append(": ");
  append_escaped(line, message);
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
