#include "secret_keychain.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

TEST(SecretKeychain, StoresReadsAndDeletesThroughAPrivateGnomeKeyring) {
  testing::PrivateKeyring keyring;
  SecretKeychain chain("com.ombrix.desktop.test");

  auto missing = chain.get("com.ombrix.desktop", "device_id");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(chain.set("com.ombrix.desktop", "device_id", "  ab12 ")) << "store failed";
  ASSERT_TRUE(chain.set("com.ombrix.desktop", "cursor", "41"));
  ASSERT_TRUE(chain.set("com.ombrix.desktop", "cursor", "42"));  // replaces, not a second item
  ASSERT_TRUE(chain.set("other.service", "cursor", "7"));

  auto id = chain.get("com.ombrix.desktop", "device_id");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->value_or("<unset>"), "  ab12 ");
  auto cursor = chain.get("com.ombrix.desktop", "cursor");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->value_or("<unset>"), "42");
  auto other = chain.get("other.service", "cursor");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->value_or("<unset>"), "7");

  ASSERT_TRUE(chain.remove("com.ombrix.desktop", "cursor"));
  auto gone = chain.get("com.ombrix.desktop", "cursor");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(chain.remove("com.ombrix.desktop", "cursor")) << "deleting a missing item succeeds";
  // The other service's item and the other account survive.
  EXPECT_EQ(chain.get("other.service", "cursor")->value_or("<unset>"), "7");
  EXPECT_EQ(chain.get("com.ombrix.desktop", "device_id")->value_or("<unset>"), "  ab12 ");
}

}  // namespace
}  // namespace ombrix::platform
