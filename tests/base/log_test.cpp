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
  EXPECT_EQ(line, "relay: line 1 of x y");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 7 + 300u) << line;
    char c = line.back();
    EXPECT_EQ(line, "area" + std::to_string(c - 'a') + ": " + std::string(300, c));
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace ombrix
