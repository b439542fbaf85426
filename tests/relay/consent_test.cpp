#include "consent.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace ombrix::consent {
namespace {

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DisplayField, HiddenCharactersAndWhitespaceBecomeOneSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\tb\n\nc", "a b c"},
      {"  x  ", "x"},
      {"\u202Etxt.exe", "txt.exe"},                  // a right-to-left override
      {"a\u200B\u200B b", "a b"},                    // zero-width spaces and a space form one run
      {"a\u00AD\u061C\u2060\u2066\uFEFFb", "a b"},   // soft hyphen, marks, joiners, isolates, BOM
      {"a\u0085\u2028\u3000b", "a b"},               // NEL, line separator, ideographic space
      {"a\u2065b", "a\u2065b"},                      // unassigned, passes
      {"\x01\x7F\u0080", ""},                        // only hidden characters
      {"Chạy lệnh: ls", "Chạy lệnh: ls"},
      {std::string("a\xFF") + "b", "a\uFFFDb"},      // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(display_field(c.in, kFieldLimit), c.out) << c.in;
}

TEST(DisplayField, CutsByCharactersWithAVisibleWarning) {
  const std::string a1005 = repeat("a", 1005);
  EXPECT_EQ(display_field(a1005, 1000),
            repeat("a", 1000) + "… (+5 ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)");
  EXPECT_EQ(display_field(repeat("a", 1000), 1000), repeat("a", 1000));
  // Characters, not bytes: 1000 letters of two or three bytes pass whole.
  EXPECT_EQ(display_field(repeat("ệ", 1000), 1000), repeat("ệ", 1000));
  // The kept part is not trimmed again.
  EXPECT_EQ(display_field("ab cd", 3), "ab … (+2 ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)");
}

TEST(ConsentText, BodiesAndLabels) {
  EXPECT_EQ(consent_body("run_local_command", level_label(Sensitivity::Execute), "Chạy lệnh: ls"),
            "Trợ lý muốn thực hiện thao tác \"run_local_command\" (chạy lệnh) trên máy của bạn.\n\nChi tiết: "
            "Chạy lệnh: ls\n\nCho phép?");
  EXPECT_EQ(remember_body("read_local_folder", "/home/u/docs"),
            "Luôn cho phép \"read_local_folder\" đối với /home/u/docs?\n\nNếu chọn, trợ lý sẽ không hỏi lại cho thao "
            "tác này. Chỉ chọn nếu bạn tin tưởng thao tác đó.");
  EXPECT_EQ(level_label(Sensitivity::ReadOnly), "chỉ đọc");
  EXPECT_EQ(level_label(Sensitivity::Write), "ghi dữ liệu");
  EXPECT_EQ(level_label(Sensitivity::Destructive), "xoá/ghi đè");
  EXPECT_EQ(level_label(Sensitivity::ExternalSend), "gửi ra ngoài");
  EXPECT_EQ(level_label(Sensitivity::Pay), "thanh toán");
  EXPECT_EQ(decision_from("once"), ConsentDecision::Once);
  EXPECT_EQ(decision_from("always"), ConsentDecision::Always);
  for (const char* other : {"Once", "deny", "", "ALWAYS", "always "}) EXPECT_EQ(decision_from(other), ConsentDecision::Deny);
}

// The two native questions, answered in turn by the scripted dialogs.
TEST(ConsentDialogs, FirstAnswerDecidesSecondRemembers) {
  using A = platform::DialogAnswer;
  struct Case {
    std::vector<A> answers;
    ConsentDecision expected;
    size_t dialogs;
  } cases[] = {
      {{A::No}, ConsentDecision::Deny, 1},
      {{A::Yes, A::No}, ConsentDecision::Once, 2},
      {{A::Yes, A::Yes}, ConsentDecision::Always, 2},
  };
  for (const auto& c : cases) {
    platform::FakeApp app;
    for (A a : c.answers) app.script_message_answer(a);
    std::atomic<bool> done{false};
    ConsentDecision got = ConsentDecision::Deny;
    std::thread worker([&] {
      got = confirm_decision(app, "Xác nhận thao tác trên máy", "body", "remember?");
      done = true;
    });
    ASSERT_TRUE(app.pump_until([&] { return done.load(); }, std::chrono::seconds(30)));
    worker.join();
    EXPECT_EQ(got, c.expected);
    auto shown = app.dialogs();
    ASSERT_EQ(shown.size(), c.dialogs);
    EXPECT_EQ(shown[0].message.title, "Xác nhận thao tác trên máy");
    EXPECT_EQ(shown[0].message.text, "body");
    EXPECT_EQ(shown[0].message.level, platform::DialogLevel::Warning);
    EXPECT_EQ(shown[0].message.buttons, platform::DialogButtons::YesNo);
    if (c.dialogs == 2) {
      EXPECT_EQ(shown[1].message.title, "Ghi nhớ quyết định");
      EXPECT_EQ(shown[1].message.text, "remember?");
    }
  }
}

}  // namespace
}  // namespace ombrix::consent

namespace ombrix::platform {
namespace {

TEST(WaitingSavePanel, AnswersTheWorkerAndRefusesTheMainThread) {
  FakeApp app;
  app.script_path_answer(std::string("/home/u/a.txt"));
  std::atomic<bool> done{false};
  std::optional<std::string> got;
  std::thread worker([&] {
    got = app.save_file_blocking({"Lưu file", "a.txt", "/home/u"});
    done = true;
  });
  ASSERT_TRUE(app.pump_until([&] { return done.load(); }, std::chrono::seconds(30)));
  worker.join();
  EXPECT_EQ(got, "/home/u/a.txt");
  ASSERT_EQ(app.dialogs().size(), 1u);
  EXPECT_EQ(app.dialogs()[0].save.file_name, "a.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.save_file_blocking({"Lưu file", "b.txt", ""}), std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("dialog: a waiting save panel was asked for on the main thread"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrix::platform
