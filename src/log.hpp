#pragma once

#include <fmt/format.h>

#include <string_view>

namespace ombrix {

// Writes one diagnostic line "area: message" to standard error. The line is written whole even
// when threads log at once. Control characters (line breaks among them) and bytes that are not
// valid UTF-8 are written as escapes ("\n", "\u{1b}", "\x9b"), so one call is always one line
// and nothing in it acts on a terminal.
void log_line(std::string_view area, std::string_view message);

template <typename... Args>
void log(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  log_line(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ombrix

namespace ombrix {

// Stops the program with a fatal error: one line "fatal: message" and exit status 101, the
// status of every fatal error of the program.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ombrix
