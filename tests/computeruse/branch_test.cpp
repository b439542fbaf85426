#include "computeruse_gate.hpp"
#include "computeruse_optin.hpp"
#include "fixture.hpp"
#include "grants.hpp"
#include "relay_computeruse.hpp"

namespace ombrix {
namespace {

namespace cu = relay_computeruse;
using json = nlohmann::json;
using namespace std::chrono_literals;
using consent::ConsentDecision;
using testing::DriverFixture;

constexpr std::int64_t kNow = 1'800'000'000;

// The branch with the real opt-in, readiness and driver; consent is asked through scripted
// answers, and every card and dialog shown is recorded.
class ComputerUseBranch : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    grants::override_clock_for_tests([this] { return now; });
    computeruse_optin::set_enabled(true);
  }
  void TearDown() override {
    grants::override_clock_for_tests(nullptr);
    DriverFixture::TearDown();
  }

  relay::ComputerUseDeps deps() {
    auto d = relay::default_computeruse_deps();
    d.confirm_control = [this](std::string_view nonce) {
      relay::ControlAsk ask{
          .card =
              [this](const consent_window::CardRequest& card) -> std::optional<ConsentDecision> {
                cards.push_back(card);
                if (!card_shows) return std::nullopt;
                return answer;
              },
          .dialog =
              [this](const relay::ControlDialog& dialog) {
                dialogs.push_back(dialog);
                return answer;
              },
      };
      return relay::confirm_computeruse_control(nonce, now, auto_run, ask);
    };
    return d;
  }
  Result<json> run(const std::string& args, const std::string& nonce = "nonce-1") {
    return relay::run_computer_use(nonce, args, deps());
  }

  std::int64_t now = kNow;
  bool auto_run = false;
  bool card_shows = true;
  ConsentDecision answer = ConsentDecision::Once;
  std::vector<consent_window::CardRequest> cards;
  std::vector<relay::ControlDialog> dialogs;
};

TEST_F(ComputerUseBranch, OptInOffRefusesEveryActionWithoutStartingTheDriver) {
  computeruse_optin::set_enabled(false);
  for (const char* args : {R"({"action":"capture"})", R"({"action":"click"})", R"({"action":"nope"})", "not json"}) {
    auto r = run(args);
    ASSERT_FALSE(r.ok()) << args;
    EXPECT_EQ(r.error(), relay::kOptInOffText) << args;
  }
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(cards.empty());
}

TEST_F(ComputerUseBranch, CaptureRunsWithoutAnyCard) {
  auto r = run(R"({"action":"capture","window_id":4})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["structuredContent"]["windows"][0]["app"], "Fake Editor");
  EXPECT_TRUE(cards.empty());
  EXPECT_TRUE(dialogs.empty());
  auto lines = received();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"window_id":4},"name":"get_window_state"}})");
}

TEST_F(ComputerUseBranch, ClickAsksOnTheCard) {
  answer = ConsentDecision::Deny;
  auto denied = run(R"({"action":"click","x":1,"y":2})", "n-42");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "người dùng đã từ chối điều khiển máy tính");
  ASSERT_EQ(cards.size(), 1u);
  const auto& card = cards[0];
  EXPECT_EQ(card.token, "n-42");
  EXPECT_EQ(card.title, "Cho phép trợ lý điều khiển máy tính?");
  EXPECT_EQ(card.action_label, "điều khiển máy tính");
  EXPECT_EQ(card.level_label, "điều khiển máy");
  EXPECT_EQ(card.level_class, "danger");
  EXPECT_EQ(card.action_text,
            "Cho phép trợ lý điều khiển chính máy tính này: di chuyển chuột, gõ phím và thao tác trên các ứng dụng đang "
            "mở. Quyền chỉ có hiệu lực trong 15 phút, sau đó trợ lý sẽ hỏi lại.");
  EXPECT_EQ(card.remember_scope, "điều khiển máy tính trong 15 phút tới");
  EXPECT_TRUE(card.can_remember);
  // Denied: the driver was asked about readiness only.
  for (const auto& line : received()) EXPECT_EQ(line.find("\"name\":\"click\""), std::string::npos);

  // Allowed once: runs, stores nothing, and the next click asks again.
  answer = ConsentDecision::Once;
  auto once = run(R"({"action":"click","x":1,"y":2})");
  ASSERT_TRUE(once.ok()) << once.error();
  EXPECT_EQ((*once)["structuredContent"]["arguments"], json({{"x", 1}, {"y", 2}}));
  EXPECT_TRUE(grants::load().empty());
  ASSERT_TRUE(run(R"({"action":"click"})").ok());
  EXPECT_EQ(cards.size(), 3u);
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(ComputerUseBranch, AllowAlwaysLetsControlThroughForNineHundredSeconds) {
  answer = ConsentDecision::Always;
  ASSERT_TRUE(run(R"({"action":"click"})").ok());
  ASSERT_EQ(cards.size(), 1u);
  auto stored = grants::load();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], relay::control_session_grant(kNow));
  EXPECT_EQ(stored[0].tool, "computer_use");
  EXPECT_EQ(stored[0].root, std::nullopt);
  EXPECT_EQ(stored[0].command, std::nullopt);
  EXPECT_EQ(stored[0].max_sensitivity, grants::Sensitivity::Execute);
  EXPECT_EQ(stored[0].label, "Điều khiển máy tính (phiên 15 phút)");
  EXPECT_EQ(stored[0].expires_at, kNow + 900);

  answer = ConsentDecision::Deny;
  now = kNow + 900;
  auto within = run(R"({"action":"type","text":"a"})");
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_EQ(cards.size(), 1u);
  now = kNow + 901;
  auto after = run(R"({"action":"type","text":"a"})");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), relay::kControlDeniedText);
  EXPECT_EQ(cards.size(), 2u);
}

TEST_F(ComputerUseBranch, AutoRunLogsAndSkipsTheCard) {
  auto_run = true;
  answer = ConsentDecision::Deny;
  ::testing::internal::CaptureStderr();
  auto r = run(R"({"action":"scroll","dy":3})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("relay: YOYO auto-allow computer_use control (session, no card)\n"), std::string::npos) << err;
  EXPECT_TRUE(cards.empty());
  EXPECT_TRUE(grants::load().empty());
}

TEST_F(ComputerUseBranch, CardThatCannotShowFallsBackToTheDialog) {
  card_shows = false;
  answer = ConsentDecision::Always;
  ASSERT_TRUE(run(R"({"action":"key","key":"enter"})").ok());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Cho phép trợ lý điều khiển máy tính?");
  EXPECT_EQ(dialogs[0].body, cards[0].action_text);
  EXPECT_EQ(dialogs[0].remember,
            "Cho phép trợ lý điều khiển máy tính trong 15 phút tới mà không hỏi lại từng thao tác?");
  EXPECT_TRUE(grants::computeruse_session_valid(kNow));
}

TEST_F(ComputerUseBranch, ActionsOutsideTheMappingFailAfterTheirGate) {
  struct Case {
    const char* args;
    size_t cards;
    std::string error;
  } cases[] = {
      {R"({"action":"launch_app"})", 1, "thao tác điều khiển máy tính không được hỗ trợ: `launch_app`"},
      {R"({"action":"get_window_state"})", 0, "thao tác điều khiển máy tính không được hỗ trợ: `get_window_state`"},
      {R"({"action":" click "})", 1, "thao tác điều khiển máy tính không được hỗ trợ: ` click `"},
      {R"({"action":" capture"})", 0, "thao tác điều khiển máy tính không được hỗ trợ: ` capture`"},
      {R"({"action":" zoom "})", 0, "thao tác điều khiển máy tính không được hỗ trợ: `zoom`"},
      {R"({"action":"  "})", 0, "thiếu trường `action` cho thao tác điều khiển máy tính"},
      {R"({"action":7})", 0, "thiếu trường `action` cho thao tác điều khiển máy tính"},
      {R"([1])", 0, "thiếu trường `action` cho thao tác điều khiển máy tính"},
  };
  for (const auto& c : cases) {
    cards.clear();
    auto r = run(c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
    EXPECT_EQ(cards.size(), c.cards) << c.args;
  }
}

TEST_F(ComputerUseBranch, NotReadyUsesTheRecordsMessage) {
  struct Case {
    json record;
    std::string error;
  } cases[] = {
      {{{"ready", false}, {"message", "chưa cấp quyền"}}, "chưa cấp quyền"},
      {{{"ready", false}}, "Chưa thể điều khiển máy tính. Hãy kiểm tra cài đặt và quyền."},
      {{{"ready", false}, {"message", 3}}, "Chưa thể điều khiển máy tính. Hãy kiểm tra cài đặt và quyền."},
      {{{"ready", "true"}, {"message", "chuỗi"}}, "chuỗi"},
      {{{"ready", 1}}, "Chưa thể điều khiển máy tính. Hãy kiểm tra cài đặt và quyền."},
  };
  for (const auto& c : cases) {
    auto d = deps();
    d.readiness = [&] { return c.record; };
    auto r = relay::run_computer_use("n", R"({"action":"click"})", d);
    ASSERT_FALSE(r.ok()) << c.record;
    EXPECT_EQ(r.error(), c.error) << c.record;
  }
  EXPECT_TRUE(cards.empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(ComputerUseBranch, DriverErrorEndsTheSessionAndTheNextDirectiveStartsANewDriver) {
  script({{"replies", {{"list_apps", json::array({{{"error", {{"message", "hỏng"}}}}, {{"result", "ok"}}})}}}});
  auto first = run(R"({"action":"list_apps"})");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "cua-driver báo lỗi: hỏng");
  EXPECT_TRUE(slot_empty());
  auto second = run(R"({"action":"list_apps"})");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "ok");
  auto pids = started_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(reaped(pids[0]));
}

}  // namespace
}  // namespace ombrix
