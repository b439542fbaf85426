#pragma once

// Shared set-up of the Zalo watch tests: an in-memory keychain, the stand-in bridge beside a
// pretend executable, shortened timings and a fake application whose main thread is the test's.

#include "fake_app.hpp"
#include "outbox_probe.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "relay_zalo.hpp"
#include "support/process_probe.hpp"
#include "support/zalo_control.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ombrix::test {

using namespace std::chrono_literals;
namespace rz = relay_zalo;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

inline std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Runs `fn` on a thread other than the fake application's main thread and waits for it.
template <typename F>
auto off_main(F fn) {
  return std::async(std::launch::async, std::move(fn)).get();
}

class ZaloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = std::make_shared<platform::MemoryKeychain>();
    platform::set_keychain(keychain);
    rz::set_executable_path_for_tests(std::string(OMBRIX_STANDIN_DIR) + "/ombrix-desktop");
    rz::Timings t;
    t.ladder_second = 10ms;
    t.slice = 10ms;
    t.login_poll = 10ms;
    t.consumer_wait = 50ms;
    t.flush_interval = 200ms;
    t.login_timeout = 20s;
    t.request_old_timeout = 5s;
    rz::set_timings_for_tests(t);
    app = std::make_shared<platform::FakeApp>();
    data_dir = std::filesystem::temp_directory_path() / ("zalo-data-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_dir);
    outbox_probe::use_folder(*app, data_dir.string());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }

  std::optional<std::string> item(std::string_view name) {
    auto all = keychain->items();
    auto it = all.find(std::string(build::keychain_service) + "/" + std::string(name));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view name, std::string_view value) {
    ASSERT_TRUE(keychain->set(build::keychain_service, name, value).ok());
  }

  Status start() {
    platform::AppHandle handle = app;
    return off_main([handle] { return rz::start_watch(handle); });
  }
  void stop() {
    off_main([] { rz::stop_watch(); });
  }

  // Every "zalo:status" payload emitted so far.
  std::vector<nlohmann::json> statuses() {
    std::vector<nlohmann::json> out;
    for (auto& [event, payload] : app->emitted())
      if (event == "zalo:status") out.push_back(payload);
    return out;
  }

  std::shared_ptr<platform::MemoryKeychain> keychain;
  std::shared_ptr<platform::FakeApp> app;
  std::filesystem::path data_dir;
};

// A session over a freshly started stand-in, without a watch around it.
inline std::shared_ptr<rz::ZaloSession> make_session(std::function<void()> on_restart = {}) {
  auto path = rz::locate_bridge();
  if (!path) return nullptr;
  auto spawned = rz::spawn_child(*path);
  if (!spawned) return nullptr;
  rz::drain_stderr(spawned->child->take_stderr());
  auto shared = std::make_shared<rz::SessionShared>();
  shared->bridge_path = *path;
  shared->stdin_pipe = std::move(spawned->in);
  shared->child = std::move(spawned->child);
  auto reader = rz::spawn_reader(shared, std::move(spawned->out), std::move(on_restart));
  return std::make_shared<rz::ZaloSession>(shared, std::move(reader));
}

}  // namespace ombrix::test
