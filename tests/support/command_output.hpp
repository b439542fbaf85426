#pragma once

#include <cstdio>
#include <string>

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

}  // namespace ombrix::testing
