#include "log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace ombrix {
namespace {

TEST(Log, WritesOneWholeLinePerCallEvenFromManyThreads) {
  testing::internal::CaptureStderr();
  log("relay", "line {} of {}", 1, "x\ny");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log("area" + std::to_string(t), "{}", std::string(300, char('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStderr();

  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "relay: line 1 of x\\ny");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 7 + 300u) << line;
    char c = line.back();
    EXPECT_EQ(line, "area" + std::to_string(c - 'a') + ": " + std::string(300, c));
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(Log, WritesControlCharactersAndBrokenBytesAsEscapes) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"ombrix://x\x1b[31mred\x07", "ombrix://x\\u{1b}[31mred\\u{7}"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b" "2J", "c1 \\u{9b}2J"},        // U+009B, the one-character CSI
      {"lone \x9b" "2J", "lone \\x9b2J"},            // not UTF-8 at all
      {"cut \xe1\xba", "cut \\xe1\\xba"},
      {"Việt ✓ \\ ok", "Việt ✓ \\ ok"},          // printable text and backslashes stay
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    log("deep-link", "{}", c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "deep-link: " + c.written + "\n") << c.written;
  }
  testing::internal::CaptureStderr();
  log_line("are\na", "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "are\\na: x\n");
}

}  // namespace
}  // namespace ombrix
