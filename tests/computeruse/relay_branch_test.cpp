// Computer-use directives through the relay's handling: verified first, then the branch with the
// real consent card (on the in-memory application) and the stand-in driver.
#include "computeruse_optin.hpp"
#include "consent_window.hpp"
#include "fixture.hpp"
#include "grants.hpp"
#include "relay.hpp"
#include "relay/relay_fixture.hpp"
#include "support/directive_signer.hpp"

#include <atomic>

namespace ombrix {
namespace {

using json = nlohmann::json;
using consent::ConsentDecision;
using Decided = std::optional<std::pair<std::string, relay::Outcome>>;

class RelayComputerUse : public testing::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    computeruse_optin::set_enabled(true);
  }

  std::string frame(const std::string& slug, const std::string& args, const std::string& nonce) {
    ombrix_relay_core::SignedDirective d;
    d.skill_slug = slug;
    d.version_hash = "v1";
    d.audience = "device-1";
    d.nonce = nonce;
    d.issued_at = relay::now_unix();
    d.expires_at = d.issued_at + 120;
    d.args = args;
    d = signer.sign(d);
    return R"({"call_id":"call-)" + nonce + R"(","directive":)" + d.to_json() + "}";
  }
  Decided decide(const std::string& data) {
    testing::Worker<Decided> worker(app, [&] { return relay::decide(conn, data); });
    return worker.get();
  }
  // Decides on a worker while the card is answered here.
  Decided decide_answering(const std::string& data, const std::string& nonce, ConsentDecision answer) {
    testing::Worker<Decided> worker(app, [&] { return relay::decide(conn, data); });
    EXPECT_TRUE(testing::pump_until(app, [&] {
      return consent_window::consent_payload("consent", nonce).ok() && app.window("consent");
    }));
    consent_window::resolve(nonce, answer);
    return worker.get();
  }

  test::DirectiveSigner signer;
  ombrix_relay_core::DirectiveVerifier verifier = *ombrix_relay_core::DirectiveVerifier::from_b64(signer.public_key_b64());
  ombrix_relay_core::NonceCache nonces{300};
  platform::FakeApp app;
  relay::Connection conn{app, verifier, nonces, "token", "device-1"};
};

TEST_F(RelayComputerUse, CaptureRunsWithoutACardAndAReplayNeverReachesTheDriver) {
  const std::string data = frame("computer_use", R"({"action":"capture"})", "n-1");
  auto first = decide(data);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "call-n-1");
  ASSERT_TRUE(first->second.ok()) << first->second.error();
  EXPECT_EQ(first->second.value()["structuredContent"]["windows"][0]["title"], "notes.txt");
  EXPECT_FALSE(app.has_window("consent"));

  const auto lines = received().size();
  auto again = decide(data);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->second.ok());
  EXPECT_EQ(again->second.error(), "directive replay");
  EXPECT_EQ(received().size(), lines);

  // Letter case matters: this is no computer use.
  auto other = decide(frame("Computer_Use", R"({"action":"capture"})", "n-2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->second.error(), "unknown local tool: Computer_Use");
}

TEST_F(RelayComputerUse, ClickAsksOnTheCardAndAllowAlwaysOpensASession) {
  auto refused = decide_answering(frame("computer_use", R"({"action":"click","x":5,"y":6})", "n-1"), "n-1",
                                  ConsentDecision::Deny);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second.error(), "người dùng đã từ chối điều khiển máy tính");

  auto allowed = decide_answering(frame("computer_use", R"({"action":"click","x":5,"y":6})", "n-2"), "n-2",
                                  ConsentDecision::Always);
  ASSERT_TRUE(allowed);
  ASSERT_TRUE(allowed->second.ok()) << allowed->second.error();
  EXPECT_EQ(allowed->second.value()["structuredContent"]["arguments"], json({{"x", 5}, {"y", 6}}));
  EXPECT_TRUE(grants::computeruse_session_valid(relay::now_unix()));

  // Within the session no card shows.
  ASSERT_TRUE(testing::pump_until(app, [&] { return !app.has_window("consent"); }));
  auto next = decide(frame("computer_use", R"({"action":"type","text":"xin chào"})", "n-3"));
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->second.ok()) << next->second.error();
  EXPECT_FALSE(app.has_window("consent"));
}

TEST_F(RelayComputerUse, StreamAnnouncesComputerUseOnlyWhenOnAndReady) {
  EXPECT_EQ(relay::stream_caps(), "computer_use");
  relay_computeruse::session_lock().clear();
  script({{"replies", {{"check_permissions", {{"result", {{"accessibility", true}}}}}}}});
  EXPECT_EQ(relay::stream_caps(), "");
  computeruse_optin::set_enabled(false);
  std::filesystem::remove(log_file);
  EXPECT_EQ(relay::stream_caps(), "");
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace ombrix
