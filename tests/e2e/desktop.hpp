#pragma once

// What end-to-end tests do on the desktop beside the program: install the dev build into a
// prefix, and find windows on the display by title.

#include "support/command_output.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::e2e {

// The windows titled `title` on the display, as X window ids.
inline std::vector<std::string> windows_titled(const std::string& title) {
  std::vector<std::string> ids;
  std::string out = testing::x_window_search("--name '^" + title + "$'");
  for (size_t start = 0; start < out.size();) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) ids.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return ids;
}

// Installs the dev build under `prefix` (its program becomes <prefix>/bin/ombrix-desktop); the
// install's output goes to `log`.
inline void install_dev_build(const std::filesystem::path& prefix, const std::string& log) {
  const std::string cmd = std::string("'") + OMBRIX_E2E_CMAKE + "' --install '" + OMBRIX_E2E_BUILD_DIR +
                          "' --prefix '" + prefix.string() + "' >'" + log + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the dev build could not be installed";
  ASSERT_TRUE(std::filesystem::is_symlink(prefix / "bin/ombrix-desktop"));
}

}  // namespace ombrix::e2e
