#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace ombrix::testing {

// What a shell command writes to its standard output, without the line breaks and spaces at its
// end; empty when the command cannot be started. Its standard error is left alone.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The ids of the X windows `xdotool search <criteria>` finds, one per line. The search walks every
// window on the display and dies on an X error when one of them goes away under it, which other
// tests sharing the display cause; such a search is tried again.
inline std::string x_window_search(const std::string& criteria) {
  for (int attempt = 0;; ++attempt) {
    std::string out;
    int status = -1;
    if (FILE* p = ::popen(("xdotool search " + criteria + " 2>&1").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      status = ::pclose(p);
    }
    if (out.find("X Error") != std::string::npos && attempt < 20) {
      ::usleep(50'000);
      continue;
    }
    std::string ids;
    if (status != 0) return ids;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
        ids += (ids.empty() ? "" : "\n") + line;
      at = end + 1;
    }
    return ids;
  }
}

}  // namespace ombrix::testing
