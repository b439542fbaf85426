#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "pushclient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::pushclient {
namespace {

using ::testing::HasSubstr;

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_keychain(chain); }
  std::shared_ptr<platform::MemoryKeychain> chain = std::make_shared<platform::MemoryKeychain>();
};

TEST_F(Keyring, ItemsLiveUnderTheApplicationIdentifierAndKeepTheirBlanks) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(keyring_get("cursor"), std::nullopt);
  keyring_set("cursor", " 12 ");
  EXPECT_EQ(keyring_get("cursor"), " 12 ");
  keyring_delete("cursor");
  keyring_delete("cursor");  // missing: still fine
  EXPECT_EQ(keyring_get("cursor"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "missing items and deletes are silent";

  keyring_set("device_id", "abc");
  EXPECT_EQ(chain->items(), (std::map<std::string, std::string>{{std::string(build::app_id) + "/device_id", "abc"}}));
}

TEST_F(Keyring, FailuresAreLoggedWithTheAccountAndReadAsUnset) {
  keyring_set("cursor", "5");
  chain->fail_reads(true);
  chain->fail_writes(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(keyring_get("cursor"), std::nullopt);
  keyring_set("cursor", "6");
  keyring_delete("cursor");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pushclient: keyring get cursor: keychain read failed\n"
            "pushclient: keyring set cursor: keychain write failed\n"
            "pushclient: keyring delete cursor: keychain write failed\n");
  chain->fail_reads(false);
  EXPECT_EQ(keyring_get("cursor"), "5") << "a failed write or delete keeps the item";
}

}  // namespace
}  // namespace ombrix::pushclient
