#include "lib.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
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

// The program starts the build once its window is on its way and completes setup when it is told
// the build ended: a build that started by itself would hold the window back, and one that ended
// without telling (a failed one included) would leave setup unfinished.
TEST(ContextBuild, StartsWhenAskedAndTellsItsEndFromItsThreadEvenAfterAFailure) {
  using namespace std::chrono_literals;
  std::promise<void> builder_ran;
  auto ran = builder_ran.get_future();
  ContextBuild build(config::EmbeddedPages::builtin(), [&](config::EmbeddedPages pages) {
    builder_ran.set_value();
    return config::build_context(std::move(pages));
  });
  EXPECT_FALSE(build.started());
  EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout) << "the build started before it was asked to";

  std::promise<std::pair<bool, bool>> told;  // (on another thread, after the builder)
  auto told_future = told.get_future();
  const pthread_t main_thread = pthread_self();
  std::atomic<int> calls{0};
  build.start([&] {
    if (calls++ == 0)
      told.set_value({!pthread_equal(pthread_self(), main_thread),
                      ran.wait_for(0s) == std::future_status::ready});
  });
  build.start([&] { ++calls; });
  ASSERT_EQ(told_future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(told_future.get(), std::make_pair(true, true));
  EXPECT_EQ(build.context().package.version.to_string(), "1.2.2");
  EXPECT_EQ(calls, 1);

  std::promise<void> failed_told;
  auto failed_future = failed_told.get_future();
  {
    ContextBuild failing(config::EmbeddedPages::builtin(), [](config::EmbeddedPages) -> config::AppContext {
      throw std::runtime_error("pattern did not compile");
    });
    failing.start([&] { failed_told.set_value(); });
  }  // waits for the thread, without reading the failed result
  EXPECT_EQ(failed_future.wait_for(0s), std::future_status::ready);
}

TEST(ContextBuild, ContextStartsABuildNotStartedYet) {
  ContextBuild build(config::EmbeddedPages::builtin());
  EXPECT_EQ(build.context().package.version.to_string(), "1.2.2");
  EXPECT_TRUE(build.started());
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
