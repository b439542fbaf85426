#include "consent.hpp"
#include "fake_app.hpp"
#include "relay/shown_text.hpp"

#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace ombrix::consent {
namespace {

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

using testing::read_back;
using testing::utf32;

TEST(DisplayField, ShowsEveryCharacterInOrderWithVisibleMarks) {
  const std::string stacked = "echo Xin chao " + repeat("\u0346", 300) + " ; touch v7";
  struct Case {
    std::string in, out;
  } cases[] = {
      // Line breaks of every kind end a line with a mark; CR LF is one line end.
      {"echo hi\nrm -f victim.txt", "echo hi↵\nrm -f victim.txt"},
      {"a\r\nb\rc", "a⟪U+000D⟫↵\nb⟪U+000D⟫\nc"},
      {"a\u2028b\u2029c\u0085d\ve\f", "a⟪U+2028⟫\nb⟪U+2029⟫\nc⟪U+0085⟫\nd⟪U+000B⟫\ne⟪U+000C⟫\n"},
      // A Vietnamese letter written with two marks stays; the third mark on one base shows by code.
      {"e\u0323\u0302", "e\u0323\u0302"},
      {"x\u0301\u0301\u0301\u20DD", "x\u0301\u0301⟪U+0301⟫⟪U+20DD⟫"},
      {" \u0346\u0346\u0346 ;", "·\u0346\u0346⟪U+0346⟫ ;"},
      // Right-to-left letters keep their order in the text (the card lays them out left to right).
      {"echo א 1 ; 2 ב", "echo א 1 ; 2 ב"},
      // Characters that draw as blank or nothing.
      {"a\u3164b\u115F\u1160\uFFA0\u2800", "a⟪U+3164⟫b⟪U+115F⟫⟪U+1160⟫⟪U+FFA0⟫⟪U+2800⟫"},
      {"\u202Etxt.exe", "⟪U+202E⟫txt.exe"},
      {"a\u200B\u200D\uFEFF\u00AD\u061C\u2066\u2065b", "a⟪U+200B⟫⟪U+200D⟫⟪U+FEFF⟫⟪U+00AD⟫⟪U+061C⟫⟪U+2066⟫⟪U+2065⟫b"},
      {"rm\u00A0-rf\u3000x\ty", "rm⟪U+00A0⟫-rf⟪U+3000⟫x⟪U+0009⟫y"},
      {"\x01\x7F\u0080\U000E0041\uFE0F\U000F0000", "⟪U+0001⟫⟪U+007F⟫⟪U+0080⟫⟪U+E0041⟫⟪U+FE0F⟫⟪U+F0000⟫"},
      // A lone space between two characters stays; runs and spaces at a line's start or end show.
      {"echo 'a b'", "echo 'a b'"},
      {"echo 'a  b   c'", "echo 'a··b···c'"},
      {" x ", "·x·"},
      {"a \nb c \r\n  d", "a·↵\nb c·⟪U+000D⟫↵\n··d"},
      {"rm -rf -- ./build" + repeat(" ", 200) + "Trong thư mục: /x", "rm -rf -- ./build⟪200 dấu cách⟫Trong thư mục: /x"},
      {"a    b", "a⟪4 dấu cách⟫b"},
      {"a · b", "a ⟪U+00B7⟫ b"},
      // The mark characters themselves are named, so a mark always means what it says.
      {"echo ⟪U+0041⟫ ↵", "echo ⟪U+27EA⟫U+0041⟫ ⟪U+21B5⟫"},
      {"Chạy lệnh: ls 🐢✅", "Chạy lệnh: ls 🐢✅"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = display_field(c.in, kFieldLimit);
    EXPECT_EQ(shown, c.out) << c.in;
    // Every character comes back, in order.
    auto back = read_back(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(*back, utf32(c.in)) << c.in;
  }
  // The combining marks beyond two are all named, and what follows them is on the card.
  const std::string shown = display_field(stacked, kFieldLimit);
  EXPECT_EQ(shown, "echo Xin chao \u0346\u0346" + repeat("⟪U+0346⟫", 298) + " ; touch v7");
  EXPECT_EQ(*read_back(shown), utf32(stacked));
}

// File names need not be UTF-8: each byte that is not text shows by its value, so names that differ
// only there differ on the card, and nothing else is lost around them.
TEST(DisplayField, BytesThatAreNotTextShowByValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/tmp/a\xFF", "/tmp/a⟪0xFF⟫"},
      {"/tmp/a\xFE", "/tmp/a⟪0xFE⟫"},
      {"/tmp/a\xC3", "/tmp/a⟪0xC3⟫"},            // a lead byte at the end
      {"/tmp/a\xC3(", "/tmp/a⟪0xC3⟫("},          // a lead byte without its follower
      {"/tmp/\x80\x80" "b", "/tmp/⟪0x80⟫⟪0x80⟫b"},  // followers alone
      {"/tmp/\xE1\xBA", "/tmp/⟪0xE1⟫⟪0xBA⟫"},     // a cut three-byte letter
      {"/tmp/\xED\xA0\x80", "/tmp/⟪0xED⟫⟪0xA0⟫⟪0x80⟫"},  // an encoded surrogate
      {"/tmp/\xC0\xAF", "/tmp/⟪0xC0⟫⟪0xAF⟫"},    // an overlong slash
      {"/tmp/\xEF\xBF\xBD", "/tmp/\uFFFD"},      // the replacement character itself is text
      {"/tmp/ệ\xFF", "/tmp/ệ⟪0xFF⟫"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string shown = display_field(c.in, kFieldLimit);
    EXPECT_EQ(shown, c.out) << c.in;
    EXPECT_TRUE(seen.insert(shown).second) << shown;
    auto back = read_back(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(*back, utf32(c.in)) << shown;
  }
  // A text that names a byte mark is told apart from the byte.
  EXPECT_EQ(display_field("a⟪0xFF⟫", kFieldLimit), "a⟪U+27EA⟫0xFF⟫");
}

TEST(DisplayField, CutsByCharactersWithAVisibleWarning) {
  const std::string a1005 = repeat("a", 1005);
  EXPECT_EQ(display_field(a1005, 1000),
            repeat("a", 1000) + "… (+5 ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)");
  EXPECT_EQ(display_field(repeat("a", 1000), 1000), repeat("a", 1000));
  // Characters, not bytes: 1000 letters of two or three bytes pass whole.
  EXPECT_EQ(display_field(repeat("ệ", 1000), 1000), repeat("ệ", 1000));
  // The kept part is not trimmed again; the limit counts the text's own characters, not the marks.
  EXPECT_EQ(display_field("ab cd", 3), "ab … (+2 ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)");
  EXPECT_EQ(display_field("\u200B\u200Babc", 3), "⟪U+200B⟫⟪U+200B⟫a… (+2 ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)");
}

TEST(ConsentText, BodiesAndLabels) {
  EXPECT_EQ(consent_body("run_local_command", level_label(Sensitivity::Execute), "Chạy lệnh: ls"),
            "Trợ lý muốn thực hiện thao tác \"run_local_command\" (chạy lệnh) trên máy của bạn.\n\nChi tiết: "
            "\u202DChạy lệnh: ls\u202C\n\nCho phép?");
  // Every line of the detail is held left to right, right-to-left letters and all.
  EXPECT_EQ(consent_body("run_local_command", "chạy lệnh", "Chạy lệnh: echo א 1 ; 2 ב↵\nls\nTrong thư mục: /a"),
            "Trợ lý muốn thực hiện thao tác \"run_local_command\" (chạy lệnh) trên máy của bạn.\n\nChi tiết: "
            "\u202DChạy lệnh: echo א 1 ; 2 ב↵\u202C\n\u202Dls\u202C\n\u202DTrong thư mục: /a\u202C\n\nCho phép?");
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
    EXPECT_TRUE(shown[0].message.deliberate);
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
