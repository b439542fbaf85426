// Remembered grants in a real keyring (a private gnome-keyring) changed from outside the program,
// as the keyring manager or a second copy of the program would: secret-tool, a process of its
// own on the same bus.
#include "grants.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "secret_keychain.hpp"
#include "support/command_output.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ombrix {
namespace {

using grants::Sensitivity;
using grants::StoredGrant;

// The item's attributes as the program's schema writes them.
std::string item_query() {
  return "xdg:schema '" + std::string(build::app_id) + "' service '" + std::string(build::keychain_service) +
         "' account " + grants::kKeychainItem;
}

// What the keyring holds for the grant list, read by a process of its own ("" when nothing).
std::string stored_outside() { return testing::command_output("secret-tool lookup " + item_query() + " 2>/dev/null"); }

void run_outside(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// True once `check` holds, within a generous deadline (the keyring's signal travels the bus).
bool eventually(const std::function<bool()>& check) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(GrantsInTheKeyring, FollowChangesMadeOutside) {
  testing::PrivateKeyring keyring;
  platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
  const StoredGrant echo{"run_local_command", "/home/u/work", Sensitivity::Execute, "echo a", "chạy lệnh", 1, {}};
  const StoredGrant list{"read_local_folder", "/home/u/docs", Sensitivity::ReadOnly, {}, "đọc", 2, {}};
  auto echo_granted = [] {
    return grants::is_granted("run_local_command", "/home/u/work", Sensitivity::Execute, "echo a");
  };
  auto list_granted = [] {
    return grants::is_granted("read_local_folder", "/home/u/docs/x", Sensitivity::ReadOnly, std::nullopt);
  };

  grants::remember(echo);
  ASSERT_TRUE(echo_granted());
  ASSERT_TRUE(echo_granted());  // the second decision is served from what was read

  // Cleared outside: the next decision no longer grants, and the next remembered grant does not
  // write the cleared one back.
  run_outside("secret-tool clear " + item_query());
  EXPECT_TRUE(eventually([&] { return !echo_granted(); })) << "a grant cleared outside still grants";
  grants::remember(list);
  EXPECT_EQ(stored_outside(), grants::serialize({list}));
  EXPECT_FALSE(echo_granted());
  EXPECT_TRUE(list_granted());

  // Replaced outside: the decision follows the new value at once, and so does the next change.
  run_outside("printf '%s' '" + grants::serialize({echo}) + "' | secret-tool store --label=x " + item_query());
  EXPECT_TRUE(eventually([&] { return echo_granted() && !list_granted(); })) << "a list replaced outside is not followed";
  grants::forget_under("/home/u/docs");
  EXPECT_EQ(stored_outside(), grants::serialize({echo}));

  // The program's own save counts from the next decision on.
  run_outside("secret-tool clear " + item_query());
  EXPECT_TRUE(eventually([&] { return !echo_granted(); }));
  grants::save({echo});
  EXPECT_TRUE(echo_granted());
}

}  // namespace
}  // namespace ombrix
