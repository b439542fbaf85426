#include "lib.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <new>
#include <stdexcept>

namespace ombrix {
namespace {

TEST(StartupThread, BuildsTheContextOnAThreadWith8MiBOfStack) {
  size_t stack_size = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  auto ctx = build_context_on_startup_thread(config::EmbeddedPages::builtin(), [&](config::EmbeddedPages pages) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    // Use most of the stack: this would overflow the default size of many platforms' threads.
    volatile char deep[7 * 1024 * 1024];
    deep[0] = 1;
    deep[sizeof deep - 1] = 2;
    return config::build_context(std::move(pages));
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack_size, kStartupStackSize);
  EXPECT_EQ(ctx.package.version.to_string(), "1.2.2");
}

TEST(StartupThreadDeathTest, BuilderFailureEndsTheProcessWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      build_context_on_startup_thread(config::EmbeddedPages::builtin(),
                                      [](config::EmbeddedPages) -> config::AppContext {
                                        throw std::runtime_error("pattern did not compile");
                                      }),
      testing::ExitedWithCode(101),
      "^startup: thread 'create context' panicked: pattern did not compile\n"
      "startup: the generated application context panicked during creation\n$");
}

TEST(StartupThreadDeathTest, RunningOutOfMemoryAbortsWithoutStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_startup_thread(config::EmbeddedPages::builtin(),
                                              [](config::EmbeddedPages) -> config::AppContext {
                                                throw std::bad_alloc();
                                              }),
              testing::KilledBySignal(SIGABRT),
              "^startup: memory allocation failed while creating the application context\n$");
}

}  // namespace
}  // namespace ombrix
