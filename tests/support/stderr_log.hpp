#pragma once

// Standard error of a test, kept whole so that it can be checked for secrets.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ombrix::testing {

// Everything written to standard error while it lives goes to a file, so that all of it can be
// checked for secrets at the end; a test reads its own part with mark() and since(). At the end
// the text goes on to the real standard error, with any secret found in it blotted out.
class StderrLog {
 public:
  StderrLog() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrLog() { release({}); }
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  std::size_t mark() const {
    fflush(stderr);
    struct stat st {};
    return file_ != nullptr && fstat(fileno(file_), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }
  std::string since(std::size_t from) const {
    std::string out;
    if (file_ == nullptr) return out;
    const std::size_t end = mark();
    out.resize(end > from ? end - from : 0);
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(fileno(file_), out.data() + done, out.size() - done, static_cast<off_t>(from + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

  // Restores standard error, fails the test for each secret that reached it and hands the text
  // on without them. Empty secrets are ignored. Once only.
  void release(const std::vector<std::string>& secrets) {
    if (released_) return;
    released_ = true;
    std::string text = since(0);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (file_ != nullptr) fclose(file_);
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      bool found = false;
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<secret>");
        found = true;
      }
      EXPECT_FALSE(found) << "a secret of the test service reached standard error";
    }
    if (!text.empty()) (void)!write(STDERR_FILENO, text.data(), text.size());
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  bool released_ = false;
};

}  // namespace ombrix::testing
