#include "consent_window.hpp"
#include "grants.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "quit.hpp"
#include "relay.hpp"
#include "relay/relay_fixture.hpp"
#include "session/session_app.hpp"
#include "support/directive_signer.hpp"
#include "support/local_fixture.hpp"
#include "support/session_service.hpp"
#include "support/stderr_log.hpp"
#include "support/test_service.hpp"
#include "workspace.hpp"
#include "sandbox.hpp"
#include "yoyo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace ombrix::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Received;
using testing::Reply;
using testing::Worker;

constexpr const char* kResultPath = "/api/v1/me/desktop/relay/result";

class RelayHandle : public testing::LocalFixture {
 protected:
  RelayHandle() : LocalFixture("ombrix-relay") {}

  // Standard error written since the last call.
  std::string captured_err() {
    std::string text = err_log->since(err_read);
    err_read += text.size();
    return text;
  }
  std::unique_ptr<testing::StderrLog> err_log;
  std::size_t err_read = 0;

  void SetUp() override {
    LocalFixture::SetUp();
    if (HasFatalFailure()) return;
    service.reply("POST", kResultPath, Reply::status_only(204));
    yoyo::ENABLED = false;
    set_timings_for_tests(Timings{});
    err_log = std::make_unique<testing::StderrLog>();
  }
  void TearDown() override {
    err = captured_err();
    EXPECT_THAT(err, Not(HasSubstr("access-1")));
    // All of standard error, the parts the test read included.
    auto secrets = endpoints.secrets();
    secrets.push_back("access-1");
    err_log->release(secrets);
    yoyo::ENABLED = false;
    sandbox::fail_for_tests(false);
    set_timings_for_tests(Timings{});
    LocalFixture::TearDown();
  }

  using Tweak = std::function<void(ombrix_relay_core::SignedDirective&)>;
  // `before` changes what is signed; `after` changes the directive once signed.
  std::string frame(const std::string& slug, const std::string& args, const std::string& call_id = "call-1",
                    const Tweak& before = {}, const Tweak& after = {}) {
    ombrix_relay_core::SignedDirective d;
    d.skill_slug = slug;
    d.version_hash = "vh";
    d.audience = "dev-1";
    d.nonce = "nonce-" + std::to_string(++counter);
    d.issued_at = now_unix() - 5;
    d.expires_at = now_unix() + 60;
    d.args = args;
    if (before) before(d);
    d = signer.sign(d);
    if (after) after(d);
    return R"({"call_id":")" + call_id + R"(","directive":)" + d.to_json() + "}";
  }

  // Handles one directive on a worker thread; `while_waiting` runs on the main thread as soon as
  // a consent card shows (nothing when none may show).
  void handle(const std::string& data, const std::function<void()>& while_waiting = {}) {
    Worker<bool> worker(*app, [&] {
      handle_directive(conn, data);
      return true;
    });
    if (while_waiting) {
      ASSERT_TRUE(testing::pump_until(*app, [&] { return worker.done() || app->has_window("consent"); }));
      ASSERT_TRUE(app->has_window("consent")) << "no consent card was shown";
      while_waiting();
    }
    worker.get();
  }

  // The card's payload as the page would fetch it.
  nlohmann::ordered_json card() {
    auto* w = app->window("consent");
    std::string script = w->options.init_scripts.at(0);
    std::string token = nlohmann::json::parse(script.substr(27, script.size() - 28)).get<std::string>();
    auto payload = consent_window::consent_payload("consent", token);
    EXPECT_TRUE(payload) << payload.error();
    card_token = token;
    return payload ? *payload : nlohmann::ordered_json();
  }
  void answer(const std::string& decision) {
    if (card_token.empty()) (void)card();
    (void)consent_window::consent_respond("consent", card_token, decision);
    card_token.clear();
  }

  std::vector<nlohmann::json> results() {
    std::vector<nlohmann::json> out;
    for (const auto& r : service.requests("POST", kResultPath)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  nlohmann::json last_result() {
    auto all = results();
    EXPECT_FALSE(all.empty());
    return all.empty() ? nlohmann::json() : all.back();
  }
  std::string make_dir(const std::string& name) {
    auto p = tmp / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  testing::TestService service;
  testing::SessionEndpoints endpoints{service};
  std::shared_ptr<pushclient::SessionApp> app = std::make_shared<pushclient::SessionApp>();
  test::DirectiveSigner signer;
  DirectiveVerifier verifier = DirectiveVerifier::from_b64(signer.public_key_b64()).value();
  NonceCache nonces{kNonceTtl};
  Connection conn{*app, verifier, nonces, "access-1", "dev-1"};
  std::string card_token;
  std::string err;
  int counter = 0;
};

TEST_F(RelayHandle, RefusalsAndUnknownToolsAreReported) {
  auto other_device = [](auto& d) { d.audience = "other-device"; };
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {frame("run_local_command", "{}", "c1", {}, [](auto& d) { d.args = R"({"command":"x"})"; }),
       "directive rejected: directive signature invalid"},
      {frame("run_local_command", "{}", "c2", {}, other_device), "directive rejected: directive signature invalid"},
      {frame("run_local_command", "{}", "c2", other_device), "directive rejected: directive audience mismatch"},
      {frame("Computer_use", "{}", "c3"), "unknown local tool: Computer_use"},
      {frame("computer_use", "{}", "c4"), "Tính năng điều khiển máy tính (beta) đang tắt. Bật trong menu khay hệ thống."},
      {frame("run_local_command", "{}", "c5",
             [](auto& d) {
               d.issued_at = 100;
               d.expires_at = 200;
             }),
       "directive rejected: directive expired"},
  };
  for (const auto& c : cases) {
    handle(c.data);
    auto r = last_result();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error) << r.dump();
  }
  EXPECT_EQ(results().size(), std::size(cases));
}

TEST_F(RelayHandle, AFrameThatDoesNotReadGetsNoReport) {
  handle("{\"call_id\":\"c\"}");
  handle("not json at all");
  EXPECT_TRUE(results().empty());
  std::string got = captured_err();
  EXPECT_THAT(got, HasSubstr("relay: bad call frame: missing field `directive`"));
  EXPECT_THAT(got, HasSubstr("relay: bad call frame: invalid JSON at byte 0"));
}

TEST_F(RelayHandle, AReplayIsRefusedAndAFailedVerificationUsesNoNonce) {
  auto bad = frame("write_local_file", "{}", "b", [](auto& d) { d.nonce = "shared"; },
                   [](auto& d) { d.version_hash = "changed"; });
  handle(bad);
  EXPECT_EQ(last_result()["error"], "directive rejected: directive signature invalid");
  auto good = frame("write_local_file", "{}", "g", [](auto& d) { d.nonce = "shared"; });
  handle(good);
  EXPECT_EQ(last_result()["error"], "người dùng đã hủy lưu file");
  handle(good);
  EXPECT_EQ(last_result()["error"], "directive replay");
}

TEST_F(RelayHandle, SelfConsentingCallsShowNoCard) {
  // Only the tools' own panels ask (here the user cancels them); no card, no consent dialog.
  struct Case {
    const char* slug;
    const char* args;
    const char* error;
  } cases[] = {{"write_local_file", "{}", "người dùng đã hủy lưu file"},
               {"read_local_folder", R"({"path":"  "})", "người dùng đã hủy chọn thư mục"},
               {"write_workspace_file", R"({"relative_path":"a.txt"})", "người dùng đã hủy chọn thư mục làm việc"}};
  for (const auto& c : cases) {
    handle(frame(c.slug, c.args));
    EXPECT_EQ(last_result()["error"], c.error);
  }
  using Kind = platform::FakeApp::ShownDialog::Kind;
  std::vector<Kind> kinds;
  for (const auto& d : app->dialogs()) kinds.push_back(d.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::SaveFile, Kind::PickFolder, Kind::PickFolder}));
  EXPECT_FALSE(app->has_window("consent"));
  EXPECT_THAT(captured_err(),
              HasSubstr("relay: gate slug=write_local_file self_consents=true target=None"));
}

TEST_F(RelayHandle, AllowAlwaysStoresTheGrantAndTheNextCallRunsWithoutACard) {
  const std::string proj = make_dir("proj");
  const std::string args = R"({"command":"  echo hi ","cwd":")" + proj + R"("})";
  const std::int64_t before = now_unix();
  handle(frame("run_local_command", args), [&] {
    auto c = card();
    EXPECT_EQ(c["title"], "Xác nhận thao tác trên máy");
    EXPECT_EQ(c["action_label"], "chạy lệnh trên máy");
    EXPECT_EQ(c["sensitivity"], "chạy lệnh");
    EXPECT_EQ(c["level"], "danger");
    EXPECT_EQ(c["detail_lines"], nlohmann::json({"Chạy lệnh: echo hi", "Trong thư mục: " + proj}));
    EXPECT_EQ(c["can_remember"], true);
    EXPECT_EQ(c["remember_scope"], "đúng lệnh này trong " + proj);
    answer("always");
  });
  auto r = last_result();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"]["stdout"], "hi\n");
  auto stored = grants::load();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].tool, "run_local_command");
  EXPECT_EQ(stored[0].root, proj);
  EXPECT_EQ(stored[0].max_sensitivity, Sensitivity::Execute);
  EXPECT_EQ(stored[0].command, "echo hi");
  EXPECT_EQ(stored[0].label, "chạy lệnh trên máy");
  EXPECT_GE(stored[0].created_at, before);
  EXPECT_EQ(stored[0].expires_at, std::nullopt);

  handle(frame("run_local_command", args));  // no card may show
  EXPECT_EQ(last_result()["output"]["stdout"], "hi\n");
  EXPECT_EQ(results().size(), 2u);
}

TEST_F(RelayHandle, TheCardShowsTheValueThatRuns) {
  const std::string dir = make_dir("w");
  handle(frame("run_local_command", R"({"command":"echo one","cwd":")" + dir + R"(","command":"echo two"})"), [&] {
    EXPECT_EQ(card()["detail_lines"][0], "Chạy lệnh: echo two");
    answer("once");
  });
  EXPECT_EQ(last_result()["output"]["stdout"], "two\n");
  EXPECT_TRUE(grants::load().empty());
}

TEST_F(RelayHandle, CardsWithoutTheRememberOption) {
  const std::string dir = make_dir("x");
  struct Case {
    std::string slug, args;
    std::vector<std::string> lines;
    std::string level;
  } cases[] = {
      // execute without a command: nothing to remember
      {"run_local_command", R"({"cwd":")" + dir + R"("})", {"Chạy lệnh: ", "Trong thư mục: " + dir}, "danger"},
      // a root of one component is not safe
      {"read_local_folder", R"({"path":"/tmp"})", {"Đọc thư mục: /tmp"}, "read"},
      // what does not exist yet is still named
      {"send_local_file", R"({"path":")" + dir + R"(/missing.txt"})",
       {"Gửi file lên OmbrixPA Workspace: " + dir + "/missing.txt"}, "danger"},
      {"run_local_command", R"({"command":"ls","cwd":")" + dir + R"(/later"})",
       {"Chạy lệnh: ls", "Trong thư mục: " + dir + "/later"}, "danger"},
  };
  for (const auto& c : cases) {
    handle(frame(c.slug, c.args), [&] {
      auto got = card();
      EXPECT_EQ(got["detail_lines"], nlohmann::json(c.lines)) << c.slug;
      EXPECT_EQ(got["can_remember"], false) << c.slug;
      EXPECT_EQ(got["level"], c.level);
      answer("always");
    });
  }
  EXPECT_TRUE(grants::load().empty());
  EXPECT_EQ(results()[0]["error"], "thiếu lệnh cần chạy");
}

// Names that are not UTF-8 reach the card by their bytes: two folders that differ only in a byte
// that is not text are told apart, in the folder's own framed field.
TEST_F(RelayHandle, CardsNameBytesThatAreNotText) {
  const std::string dir = make_dir("bytes");
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"a\xFF", "a⟪0xFF⟫"},
      {"a\xFE", "a⟪0xFE⟫"},
      {"a\xC3", "a⟪0xC3⟫"},
      {"a\xED\xA0\x80", "a⟪0xED⟫⟪0xA0⟫⟪0x80⟫"},
      {"a\xEF\xBF\xBD", "a\uFFFD"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    // The directive names a link (its arguments are JSON text); the card names where it leads.
    const std::string target = dir + "/" + c.name, link = dir + "/link" + std::to_string(seen.size());
    ASSERT_TRUE(std::filesystem::create_directory(target));
    std::filesystem::create_directory_symlink(target, link);
    auto gate = gate_context("run_local_command", R"({"command":"ls","cwd":")" + link + R"("})");
    ASSERT_TRUE(gate);
    ASSERT_EQ(gate->fields.size(), 2u);
    EXPECT_EQ(gate->fields[1].label, "Trong thư mục");
    EXPECT_EQ(gate->fields[1].text, dir + "/" + c.shown);
    EXPECT_EQ(gate->action, "Chạy lệnh: ls\nTrong thư mục: " + dir + "/" + c.shown);
    EXPECT_TRUE(seen.insert(gate->fields[1].text).second) << c.shown;
    auto folder = gate_context("read_local_folder", R"({"path":")" + link + R"("})");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->action, "Đọc thư mục: " + dir + "/" + c.shown);
  }
}

TEST_F(RelayHandle, ADeniedOrClosedCardRefusesTheCall) {
  const std::string dir = make_dir("d");
  const std::string args = R"({"command":"echo no","cwd":")" + dir + R"("})";
  handle(frame("run_local_command", args), [&] { answer("deny"); });
  EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
  handle(frame("run_local_command", args), [&] { app->user_close("consent"); });
  EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
}

// The program begins to end while a card waits: the card answers deny and reports; what comes
// after is refused at once, with no card and nothing run. It closes the quit gate and the cards
// for good, so it runs in a process of its own.
TEST_F(RelayHandle, QuittingDeniesTheOpenCardAndRefusesWhatComesAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = make_dir("q");
  EXPECT_EXIT(
      {
        handle(frame("run_local_command", R"({"command":"touch asked","cwd":")" + dir + R"("})"), [&] {
          quit::gate().close();
          consent_window::deny_all();
        });
        int code = 0;
        if (last_result()["error"] != "người dùng đã từ chối thao tác") code = 10;
        handle(frame("run_local_command", R"({"command":"touch later","cwd":")" + dir + R"("})", "call-2"));
        if (last_result()["call_id"] != "call-2") code = 11;
        if (last_result()["error"] != "không chạy được lệnh: chương trình đang thoát") code = 12;
        if (app->has_window("consent")) code = 13;
        if (std::filesystem::exists(dir + "/asked") || std::filesystem::exists(dir + "/later")) code = 14;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayHandle, WithoutACardTheNativeDialogsAsk) {
  const std::string dir = make_dir("n");
  app->fail_create_window("no display");
  app->script_message_answer(platform::DialogAnswer::Yes);
  app->script_message_answer(platform::DialogAnswer::Yes);
  handle(frame("read_local_folder", R"({"path":")" + dir + R"("})"));
  auto shown = app->dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].message.title, "Xác nhận thao tác trên máy");
  EXPECT_EQ(shown[0].message.text, "Trợ lý muốn thực hiện thao tác \"read_local_folder\" (chỉ đọc) trên máy của bạn.\n\n"
                                   "Chi tiết: \u202DĐọc thư mục: " + dir + "\u202C\n\nCho phép?");
  EXPECT_THAT(shown[1].message.text, HasSubstr("Luôn cho phép \"read_local_folder\" đối với " + dir + "?"));
  auto stored = grants::load();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].root, dir);
  EXPECT_EQ(stored[0].max_sensitivity, Sensitivity::ReadOnly);
  EXPECT_EQ(stored[0].command, std::nullopt);
}

TEST_F(RelayHandle, AutoRunPassesEverythingButBlockedCommands) {
  const std::string dir = make_dir("y");
  yoyo::ENABLED = true;
  handle(frame("run_local_command", R"({"command":"echo auto","cwd":")" + dir + R"("})"));
  EXPECT_EQ(last_result()["output"]["stdout"], "auto\n");
  handle(frame("send_local_file", R"({"path":")" + dir + R"("})"));
  EXPECT_EQ(last_result()["error"], "đường dẫn không phải là file");
  // Blocked: the card asks as if auto-run were off.
  handle(frame("run_local_command", R"({"command":"true; rm x -rf","cwd":")" + dir + R"("})"),
         [&] { answer("deny"); });
  EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
  EXPECT_THAT(captured_err(),
              HasSubstr("relay: YOYO auto-allow slug=run_local_command (session, no card)"));
}

// One signed directive per kind of command the reading cannot see through: with auto-run on, each
// reaches the card instead of running, and the file it would remove is still there.
TEST_F(RelayHandle, AutoRunSendsWhatItCannotReadToTheCard) {
  const std::string dir = make_dir("kinds");
  const char* commands[] = {
      "ls victim | xargs rm",
      "find . -name victim -exec env rm {} +",
      "ln -s /bin/rm d; ./d victim",
      "alias r=rm\nr victim",
      "printf 'r%sm victim' '' > s; sh s",
      "echo rm victim | (sh)",
      "env -u HOME sh -c 'rm victim'",
      "python3 -c \"import os; os.remove('victim')\"",
      "git -c alias.x='!rm victim' x",
      "sh <<EOF\nrm victim\nEOF",
      "rm \"$(echo victim)\"",
      "cat victim > //etc/ombrix-test-never",
      "kill -0 -01",
      "ln -s /bin/su s && ./s -c 'rm victim'",
  };
  yoyo::ENABLED = true;
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    std::ofstream(dir + "/victim") << "x";
    const nlohmann::json args = {{"command", command}, {"cwd", dir}};
    handle(frame("run_local_command", args.dump()), [&] { answer("deny"); });
    EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
    EXPECT_TRUE(std::filesystem::exists(dir + "/victim"));
  }
  EXPECT_THAT(captured_err(), Not(HasSubstr("YOYO auto-allow")));
}

// The folder counts beside the text: in a hidden folder an ordinary command reaches the card. Where
// the kernel cannot confine what runs, every shell command reaches the card, with a line saying
// why; allowed there, it runs as before.
TEST_F(RelayHandle, AutoRunNeedsAPlainFolderAndAKernelThatConfines) {
  const std::string dir = make_dir("plain");
  const std::string hidden = make_dir(".hidden");
  yoyo::ENABLED = true;
  handle(frame("run_local_command", nlohmann::json{{"command", "echo x > f"}, {"cwd", hidden}}.dump()),
         [&] { answer("deny"); });
  EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
  EXPECT_FALSE(std::filesystem::exists(hidden + "/f"));

  sandbox::fail_for_tests(true);
  handle(frame("run_local_command", nlohmann::json{{"command", "echo x > f"}, {"cwd", dir}}.dump()),
         [&] { answer("deny"); });
  EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
  EXPECT_FALSE(std::filesystem::exists(dir + "/f"));
  const std::string err = captured_err();
  EXPECT_THAT(err, HasSubstr("relay: auto-run sends the shell command to the card: landlock: the ruleset call failed "
                             "(simulated)\n"));
  EXPECT_THAT(err, Not(HasSubstr("YOYO auto-allow")));
  handle(frame("run_local_command", nlohmann::json{{"command", "echo card"}, {"cwd", dir}}.dump()),
         [&] { answer("once"); });
  EXPECT_EQ(last_result()["output"]["stdout"], "card\n") << last_result().dump();
  sandbox::fail_for_tests(false);
}

// A command auto-run without a card can never gain privileges; one the user allowed on the card
// runs as before.
TEST_F(RelayHandle, OnlyCommandsAutoRunWithoutACardLoseTheWayToGainPrivileges) {
  const std::string dir = make_dir("privs");
  const nlohmann::json args = {{"command", "grep NoNewPrivs /proc/self/status"}, {"cwd", dir}};
  yoyo::ENABLED = true;
  handle(frame("run_local_command", args.dump()));
  EXPECT_EQ(last_result()["output"]["stdout"], "NoNewPrivs:\t1\n") << last_result().dump();
  yoyo::ENABLED = false;
  handle(frame("run_local_command", args.dump()), [&] { answer("once"); });
  EXPECT_EQ(last_result()["output"]["stdout"], "NoNewPrivs:\t0\n") << last_result().dump();
}

TEST_F(RelayHandle, WorkspaceWritesOverwriteNeedsACardCreateDoesNot) {
  const std::string base = make_dir("home");
  auto ws = workspace::set(base);
  ASSERT_TRUE(ws);
  std::ofstream(*ws + "/old.txt") << "x";
  handle(frame("write_workspace_file", R"({"relative_path":"new.txt","content":"mới"})"));  // covered by the workspace grant
  EXPECT_EQ(last_result()["output"]["created"], true) << last_result().dump();
  EXPECT_EQ(last_result()["output"]["path"], *ws + "/new.txt");
  handle(frame("write_workspace_file", R"({"relative_path":" old.txt "})"), [&] {
    auto c = card();
    EXPECT_EQ(c["detail_lines"][0], "Ghi đè file: " + *ws + "/old.txt");
    EXPECT_EQ(c["sensitivity"], "xoá/ghi đè");
    EXPECT_EQ(c["remember_scope"], *ws);
    answer("deny");
  });
  EXPECT_EQ(last_result()["error"], "người dùng đã từ chối thao tác");
  handle(frame("write_workspace_file", R"({"relative_path":"old.txt","content":"y"})"), [&] { answer("once"); });
  EXPECT_EQ(last_result()["output"]["created"], false) << last_result().dump();
  std::ifstream written(*ws + "/old.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "y");
  handle(frame("write_workspace_file", R"({"relative_path":"../escape.txt"})"), [&] {
    EXPECT_EQ(card()["detail_lines"][0], "Ghi file trong thư mục làm việc (đường dẫn không hợp lệ)");
    answer("deny");
  });
}

TEST_F(RelayHandle, LongAndHiddenTextShowsWholeOnTheCard) {
  std::string deep = tmp.string();
  for (int i = 0; i < 5; ++i) deep += "/" + std::string(240, 'a' + i);
  std::filesystem::create_directories(deep);
  handle(frame("read_local_folder", R"({"path":")" + deep + R"("})"), [&] {
    // A path far longer than a line shows whole: the card scrolls instead of cutting.
    EXPECT_EQ(card()["detail_lines"][0], "Đọc thư mục: " + deep);
    answer("deny");
  });
  // Every character shows: the override and the tab by their codes, the line feed as a line end.
  handle(frame("run_local_command", R"({"command":"echo \u202Egnp.exe\n\tx","cwd":")" + tmp.string() + R"("})"),
         [&] {
           EXPECT_EQ(card()["detail_lines"],
                     nlohmann::json({"Chạy lệnh: echo ⟪U+202E⟫gnp.exe↵", "⟪U+0009⟫x", "Trong thư mục: " + tmp.string()}));
           answer("deny");
         });
}

// What the card named is what the tool uses: a file or folder swapped while the card waits (for
// a link to elsewhere, by a rename over it, or made where there was none) is not used.
TEST_F(RelayHandle, WhatChangesWhileTheCardWaitsIsNotUsed) {
  namespace fs = std::filesystem;
  const std::string base = make_dir("swap");
  const auto ws = workspace::set(make_dir("swap-ws"));
  ASSERT_TRUE(ws);
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(base + "/secret.txt", "secret");
  fs::create_directories(base + "/other-dir");
  write(base + "/other-dir/private.txt", "p");
  struct Case {
    std::string name, slug, args;
    std::function<void()> before, swap;
    std::string error;
  } cases[] = {
      {"link", "send_local_file", R"({"path":")" + base + R"(/report.txt"})",
       [&] { write(base + "/report.txt", "mine"); },
       [&] {
         fs::remove(base + "/report.txt");
         fs::create_symlink(base + "/secret.txt", base + "/report.txt");
       },
       "file đã thay đổi sau khi bạn xác nhận; không gửi gì"},
      {"rename", "send_local_file", R"({"path":")" + base + R"(/report2.txt"})",
       [&] {
         write(base + "/report2.txt", "mine");
         write(base + "/other.txt", "other");
       },
       [&] { fs::rename(base + "/other.txt", base + "/report2.txt"); },
       "file đã thay đổi sau khi bạn xác nhận; không gửi gì"},
      {"appears", "send_local_file", R"({"path":")" + base + R"(/later.txt"})", [] {},
       [&] { fs::create_symlink(base + "/secret.txt", base + "/later.txt"); },
       "file đã thay đổi sau khi bạn xác nhận; không gửi gì"},
      {"folder", "read_local_folder", R"({"path":")" + base + R"(/docs"})",
       [&] { fs::create_directories(base + "/docs"); },
       [&] {
         fs::rename(base + "/docs", base + "/docs-old");
         fs::rename(base + "/other-dir", base + "/docs");
       },
       "thư mục đã thay đổi sau khi bạn xác nhận; không đọc gì"},
      {"command folder", "run_local_command", R"({"command":"touch ran","cwd":")" + base + R"(/run"})",
       [&] { fs::create_directories(base + "/run"); },
       [&] {
         fs::rename(base + "/run", base + "/run-old");
         fs::create_directory_symlink(base + "/docs", base + "/run");
       },
       "thư mục chạy đã thay đổi sau khi bạn xác nhận; lệnh không được chạy"},
      {"overwrite", "write_workspace_file", R"({"relative_path":"old.txt","content":"new"})",
       [&] { write(*ws + "/old.txt", "old"); },
       [&] {
         write(*ws + "/swapped.txt", "keep");
         fs::rename(*ws + "/swapped.txt", *ws + "/old.txt");
       },
       "file đã thay đổi sau khi bạn xác nhận; không ghi gì"},
  };
  for (const auto& c : cases) {
    c.before();
    handle(frame(c.slug, c.args), [&] {
      c.swap();
      answer("once");
    });
    EXPECT_EQ(last_result()["error"], c.error) << c.name;
  }
  // Nothing was sent, run or written.
  EXPECT_TRUE(service.requests("POST", "/api/v1/me/workspace/uploads/init").empty());
  EXPECT_FALSE(fs::exists(base + "/docs/ran") || fs::exists(base + "/run-old/ran"));
  EXPECT_EQ(read(*ws + "/old.txt"), "keep");

  // Unchanged, the same file passes on to the upload (here refused by the service).
  write(base + "/same.txt", "same");
  handle(frame("send_local_file", R"({"path":")" + base + R"(/same.txt"})"), [&] {
    EXPECT_EQ(card()["detail_lines"], nlohmann::json({"Gửi file lên OmbrixPA Workspace: " + base + "/same.txt"}));
    answer("once");
  });
  EXPECT_EQ(last_result()["error"], "máy chủ từ chối (mã 404 Not Found)");
  EXPECT_EQ(service.requests("POST", "/api/v1/me/workspace/uploads/init").size(), 1u);
}

TEST_F(RelayHandle, AReportAnswered401IsSentOnceMoreWithAFreshToken) {
  endpoints.accept_session_cookie("session-cookie-secret");
  app->set_cookies({{"ombrix_rt", "session-cookie-secret", "", ""}});
  service.reply("POST", kResultPath, {Reply::status_only(401), Reply::status_only(204)});
  handle(frame("write_local_file", "{}"));
  auto sent = service.requests("POST", kResultPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
  EXPECT_THAT(sent[1].header("Authorization"), HasSubstr("Bearer access-secret-"));
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(conn.access_token, sent[1].header("Authorization").substr(7));
  EXPECT_EQ(endpoints.refreshes(), 1u);
  // The fresh token serves the next report at once.
  service.reply("POST", kResultPath, Reply::status_only(204));
  handle(frame("write_local_file", "{}"));
  EXPECT_EQ(service.requests("POST", kResultPath).back().header("Authorization"), sent[1].header("Authorization"));
}

TEST_F(RelayHandle, AReportThatHangsIsLoggedAndNotRepeated) {
  Timings t;
  // Long enough that a loaded machine still connects and sends before the limit: the service
  // must see the report once.
  t.result_limit = std::chrono::milliseconds(4000);
  set_timings_for_tests(t);
  Reply hang;
  hang.hang = true;
  service.reply("POST", kResultPath, hang);
  handle(frame("write_local_file", "{}"));
  EXPECT_EQ(service.count("POST", kResultPath), 1u);
  EXPECT_THAT(captured_err(), HasSubstr("relay: result POST failed: "));
}

TEST_F(RelayHandle, AFailedStatusIsLoggedWithItsReasonPhrase) {
  service.reply("POST", kResultPath, Reply::status_only(503));
  handle(frame("write_local_file", "{}"));
  EXPECT_THAT(captured_err(), HasSubstr("relay: result POST status 503 Service Unavailable"));
}

}  // namespace
}  // namespace ombrix::relay
