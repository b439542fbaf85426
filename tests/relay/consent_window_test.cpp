#include "consent_window.hpp"
#include "lib.hpp"
#include "relay/relay_fixture.hpp"

#include <gtest/gtest.h>

namespace ombrix::consent_window {
namespace {

using consent::ConsentDecision;
using testing::Worker;

CardRequest card(const std::string& token, const std::string& action = "Chạy lệnh: ls\nTrong thư mục: /tmp") {
  CardRequest c;
  c.token = token;
  c.title = "Xác nhận thao tác trên máy";
  c.action_label = "chạy lệnh trên máy";
  c.level_label = "chạy lệnh";
  c.level_class = "danger";
  c.action_text = action;
  c.remember_scope = "đúng lệnh này trong /tmp";
  c.can_remember = true;
  if (action == "Chạy lệnh: ls\nTrong thư mục: /tmp") c.fields = {{"Chạy lệnh", "ls"}, {"Trong thư mục", "/tmp"}};
  return c;
}

using Answer = std::optional<ConsentDecision>;

class ConsentCard : public ::testing::Test {
 protected:
  bool card_shown_for(const std::string& token) {
    return testing::pump_until(app, [&] { return consent_payload("consent", token).ok() && app.window("consent"); });
  }
  platform::FakeApp app;
};

TEST_F(ConsentCard, ThePageFetchesTheCardAndAnswers) {
  struct Case {
    const char* decision;
    ConsentDecision expected;
  } cases[] = {{"always", ConsentDecision::Always},
               {"once", ConsentDecision::Once},
               {"Once", ConsentDecision::Deny},
               {"deny", ConsentDecision::Deny}};
  for (const auto& c : cases) {
    Worker<Answer> waiting(app, [&] { return confirm(app, card("tok-1")); });
    ASSERT_TRUE(card_shown_for("tok-1"));
    auto* w = app.window("consent");
    EXPECT_EQ(w->options.url, "ombrixconsent://localhost/");
    EXPECT_EQ(w->options.title, "OmbrixPA — Xác nhận");
    EXPECT_EQ(w->options.width, 580);
    EXPECT_EQ(w->options.height, 560);
    EXPECT_EQ(w->options.min_size, (std::pair<int, int>{480, 460}));
    EXPECT_TRUE(w->options.centered && w->options.always_on_top && w->options.focus && w->options.resizable);
    EXPECT_FALSE(w->options.minimizable || w->options.maximizable);
    EXPECT_EQ(w->options.init_scripts, std::vector<std::string>{"window.__CONSENT_TOKEN__ = \"tok-1\";"});

    auto payload = consent_payload("consent", "tok-1");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->dump(),
              R"({"title":"Xác nhận thao tác trên máy","action_label":"chạy lệnh trên máy","sensitivity":"chạy lệnh",)"
              R"("level":"danger","detail_lines":["Chạy lệnh: ls","Trong thư mục: /tmp"],"can_remember":true,)"
              R"("remember_scope":"đúng lệnh này trong /tmp","fields":[{"label":"Chạy lệnh","lines":["ls"]},)"
              R"({"label":"Trong thư mục","lines":["/tmp"]}]})");
    // Fetching twice gives the same card; other windows and other tokens get nothing.
    EXPECT_EQ(consent_payload("consent", "tok-1")->dump(), payload->dump());
    EXPECT_EQ(consent_payload("main", "tok-1").error(), "forbidden");
    EXPECT_EQ(consent_payload("zalo-login", "tok-1").error(), "forbidden");
    EXPECT_EQ(consent_payload("consent", "tok-2").error(), "no matching pending consent");
    EXPECT_EQ(consent_respond("main", "tok-1", "always").error(), "forbidden");
    EXPECT_TRUE(consent_respond("consent", "tok-2", "always"));  // silently nothing
    EXPECT_FALSE(waiting.done());

    EXPECT_TRUE(consent_respond("consent", "tok-1", c.decision));
    EXPECT_EQ(waiting.get(), c.expected) << c.decision;
    // The window is closed and the consent is gone.
    EXPECT_TRUE(testing::pump_until(app, [&] { return !app.has_window("consent"); }));
    EXPECT_EQ(consent_payload("consent", "tok-1").error(), "no matching pending consent");
  }
}

TEST_F(ConsentCard, ClosingTheWindowRefuses) {
  Worker<Answer> waiting(app, [&] { return confirm(app, card("tok-close")); });
  ASSERT_TRUE(card_shown_for("tok-close"));
  app.user_close("consent");
  EXPECT_EQ(waiting.get(), ConsentDecision::Deny);
}

// The program is ending: the waiting card refuses, and a later one refuses without showing. It
// closes the cards for good, so it runs in a process of its own.
TEST_F(ConsentCard, DenyAllAnswersTheOpenCardAndEveryLaterOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 0;
        Worker<Answer> waiting(app, [&] { return confirm(app, card("tok-open")); });
        if (!card_shown_for("tok-open")) std::_Exit(10);
        deny_all();
        if (waiting.get() != ConsentDecision::Deny) code = 11;
        if (!testing::pump_until(app, [&] { return !app.has_window("consent"); })) code = 12;
        Worker<Answer> later(app, [&] { return confirm(app, card("tok-later")); });
        if (later.get() != ConsentDecision::Deny) code = 13;
        if (app.has_window("consent")) code = 14;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsentCard, ANewerCardReplacesTheWaitingOneWhichRefuses) {
  Worker<Answer> first(app, [&] { return confirm(app, card("tok-a")); });
  ASSERT_TRUE(card_shown_for("tok-a"));
  Worker<Answer> second(app, [&] { return confirm(app, card("tok-b")); });
  EXPECT_EQ(first.get(), ConsentDecision::Deny);
  ASSERT_TRUE(card_shown_for("tok-b"));
  // The first card's ending did not close the second card's window.
  for (int i = 0; i < 20; ++i) app.pump();
  ASSERT_TRUE(app.has_window("consent"));
  EXPECT_EQ(app.window("consent")->options.init_scripts[0], "window.__CONSENT_TOKEN__ = \"tok-b\";");
  EXPECT_TRUE(consent_respond("consent", "tok-b", "once"));
  EXPECT_EQ(second.get(), ConsentDecision::Once);
}

// The old card's window closes from the event loop; a close event of it that arrives after the
// next card with the same token is pending must not answer the new card.
TEST_F(ConsentCard, TheOldWindowsLateCloseDoesNotAnswerTheNextCard) {
  std::function<bool(platform::WindowEvent)> old_handler;
  {
    Worker<Answer> first(app, [&] { return confirm(app, card("same")); });
    ASSERT_TRUE(card_shown_for("same"));
    old_handler = app.window("consent")->handler;
    EXPECT_TRUE(consent_respond("consent", "same", "once"));
    EXPECT_EQ(first.get(), ConsentDecision::Once);
  }
  Worker<Answer> second(app, [&] { return confirm(app, card("same")); });
  ASSERT_TRUE(card_shown_for("same"));
  ASSERT_TRUE(old_handler);
  old_handler(platform::WindowEvent::CloseRequested);
  old_handler(platform::WindowEvent::Destroyed);
  for (int i = 0; i < 20; ++i) app.pump();
  EXPECT_FALSE(second.done());
  EXPECT_TRUE(consent_respond("consent", "same", "always"));
  EXPECT_EQ(second.get(), ConsentDecision::Always);
}

TEST_F(ConsentCard, AWindowThatCannotBeBuiltFallsBackAndClearsTheConsent) {
  app.fail_create_window("no display");
  ::testing::internal::CaptureStderr();
  Worker<Answer> waiting(app, [&] { return confirm(app, card("tok-fail")); });
  EXPECT_EQ(waiting.get(), std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("consent: window build failed: no display — falling back to native dialog"), std::string::npos)
      << err;
  EXPECT_EQ(consent_payload("consent", "tok-fail").error(), "no matching pending consent");
}

TEST(ConsentCardText, DetailLinesAndTheTokenScript) {
  EXPECT_EQ(detail_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(detail_lines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(detail_lines("a\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(action_text({{"Chạy lệnh", "ls↵\nrm x"}, {"Trong thư mục", "/tmp"}}),
            "Chạy lệnh: ls↵\nrm x\nTrong thư mục: /tmp");
  EXPECT_EQ(init_script("a\"b\\c</script>"), "window.__CONSENT_TOKEN__ = \"a\\\"b\\\\c</script>\";");
}

// The shell's command table reaches the card through the page bridge's argument rules.
TEST_F(ConsentCard, TheShellCommandsAnswerThroughTheTable) {
  auto handle = std::shared_ptr<platform::FakeApp>(&app, [](platform::FakeApp*) {});
  Worker<Answer> waiting(app, [&] { return confirm(app, card("tok\"q")); });
  ASSERT_TRUE(card_shown_for("tok\"q"));
  const auto& table = command_table();
  auto payload = table[0].run(CallingWindow{handle, "consent"}, {"tok\"q"});
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["remember_scope"], "đúng lệnh này trong /tmp");
  EXPECT_EQ(table[0].run(CallingWindow{handle, "main"}, {"tok\"q"}).error(), "forbidden");
  auto answered = table[1].run(CallingWindow{handle, "consent"}, {"tok\"q", "always"});
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->is_null());
  EXPECT_EQ(waiting.get(), ConsentDecision::Always);
}

}  // namespace
}  // namespace ombrix::consent_window
