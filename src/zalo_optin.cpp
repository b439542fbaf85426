#include "zalo_optin.hpp"

#include "child_process.hpp"
#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"

#include <mutex>
#include <thread>

namespace ombrix::zalo_optin {
namespace {

constexpr std::string_view kItem = "zalo_watch_enabled";
constexpr std::string_view kArea = "zalo_optin";

struct Store {
  std::mutex write;
  std::mutex lock;
  std::optional<bool> wish;
  int pending = 0;  // wishes recorded and not stored yet
  std::string error;
  bool retrying = false;
  std::chrono::milliseconds pause{5000};
};
// Never destroyed: the retry worker may use it while the process ends.
Store& store_slot() {
  static auto& s = *new Store;
  return s;
}

void start_retry();

}  // namespace

bool is_enabled() {
  Store& st = store_slot();
  bool on = false;
  auto stored = platform::keychain()->get(build::keychain_service, kItem);
  if (!stored)
    log(kArea, "keyring get: {}", stored.error());
  else
    on = *stored && **stored == "1";
  std::lock_guard g(st.lock);
  // A wish not stored yet, or a switch-off that could not be stored, stands over what was read.
  if (st.pending == 0 && st.error.empty()) st.wish = on;
  return on;
}

std::optional<bool> wanted() {
  std::lock_guard g(store_slot().lock);
  return store_slot().wish;
}

void want(bool on) {
  Store& st = store_slot();
  std::lock_guard g(st.lock);
  st.wish = on;
  ++st.pending;
  if (on) st.error.clear();
}

Status store() {
  Store& st = store_slot();
  std::lock_guard w(st.write);
  bool on;
  {
    std::lock_guard g(st.lock);
    if (!st.wish) return {};
    on = *st.wish;
  }
  auto chain = platform::keychain();
  Status done = on ? chain->set(build::keychain_service, kItem, "1") : chain->remove(build::keychain_service, kItem);
  if (!done) log(kArea, "keyring set({}): {}", on, done.error());
  bool retry = false;
  {
    std::lock_guard g(st.lock);
    st.pending = 0;  // every wish recorded before this write is in it
    // Only a switch-off that still stands is kept as the user's trouble.
    if (st.wish == false && !on) {
      if (done) {
        st.error.clear();
      } else {
        st.error = std::string(kOffNotStored);
        retry = !st.retrying;
        st.retrying = true;
      }
    }
  }
  if (retry) start_retry();
  return done;
}

void set_enabled(bool on) {
  want(on);
  (void)store();
}

std::string store_error() {
  std::lock_guard g(store_slot().lock);
  return store_slot().error;
}

void set_retry_pause_for_tests(std::chrono::milliseconds pause) {
  std::lock_guard g(store_slot().lock);
  store_slot().pause = pause;
}

namespace {

// Retries the switch-off until it is stored or the user switches on again.
void start_retry() {
  child_process::start_thread("zalo_optin", [] {
    Store& st = store_slot();
    for (;;) {
      std::chrono::milliseconds pause;
      {
        std::lock_guard g(st.lock);
        pause = st.pause;
      }
      std::this_thread::sleep_for(pause);
      // store() would start another retry on failure: this loop is that retry. The wish is looked
      // at under the write lock, so a switch-on stored meanwhile is never undone.
      std::lock_guard w(st.write);
      {
        std::lock_guard g(st.lock);
        if (st.wish != false || st.error.empty()) {
          st.retrying = false;
          return;
        }
      }
      auto done = platform::keychain()->remove(build::keychain_service, kItem);
      if (!done) continue;
      log(kArea, "the switch-off is stored now");
      std::lock_guard g(st.lock);
      st.error.clear();
      st.retrying = false;
      return;
    }
  });
}

}  // namespace

}  // namespace ombrix::zalo_optin
