// The network library is opened by the first call that needs it, never before, and every process
// opens the same file (each case runs in a process of its own).
#include "netlib.hpp"
#include "tls.hpp"
#include "url.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ombrix {
namespace {

TEST(NetworkLibrary, OpensOnTheFirstCallThatNeedsIt) {
  EXPECT_FALSE(netlib::is_open());
  // Read without the library: the main window's address is read before its first paint.
  EXPECT_EQ(leading_scheme("https://a.test/"), "https");
  EXPECT_FALSE(netlib::is_open());
  auto url = Url::parse("HTTPS://A.test:8443/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "a.test");
  EXPECT_EQ(url->port, "8443");
  EXPECT_TRUE(netlib::is_open());
  EXPECT_TRUE(netlib::open());
}

TEST(NetworkLibrary, OpensOnceForEveryThread) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { tls::ensure_crypto_provider(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(netlib::open());
  EXPECT_EQ(percent_encode("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace ombrix
