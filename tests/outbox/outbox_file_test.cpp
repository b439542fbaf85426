#include "outbox/fault_injection.hpp"
#include "outbox/outbox_fixture.hpp"

#include <gmock/gmock.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdlib>

namespace ombrix::msg_outbox {
namespace {

using ::testing::HasSubstr;

// The written line of message(1), byte for byte: table order, compact, UTF-8 unescaped.
const std::string kLine1 =
    R"({"source":"zalo","kind":"user","thread_id":"t1","sender_id":"s1","sender_name":"Người gửi 1",)"
    R"("msg_id":"m1","ts":"1700000000001","preview":"xem trước","content":"nội dung 1",)"
    R"("thread_name":"Nhóm","msg_type":"text","is_self":false})"
    "\n";

TEST(OutboxRecord, WrittenFormIsCompactInTableOrderAndReadsBack) {
  EXPECT_EQ(message(1).to_line(), kLine1);
  OutboxMessage odd = message(2);
  odd.content = "dòng 1\ndòng 2\t\"trích\" \\ \x01";
  const std::string line = odd.to_line();
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "a line feed inside a field is escaped";
  EXPECT_THAT(line, HasSubstr(R"(dòng 1\ndòng 2\t\"trích\" \\ \u0001)"));
  EXPECT_EQ(OutboxMessage::from_line(line.substr(0, line.size() - 1)), odd);
}

TEST(OutboxRecord, EscapingIsStandardJson) {
  OutboxMessage m = message(3);
  for (int c = 1; c < 0x80; ++c) m.content += static_cast<char>(c);
  m.sender_name = "Đặng Thị Ánh 😀 \u00e9";
  EXPECT_EQ(m.to_line(), m.to_json().dump() + "\n");
  m.preview = "\xc3";
  EXPECT_THROW((void)m.to_line(), std::invalid_argument);
}

TEST(OutboxRecord, ReadFormTable) {
  const std::string good = kLine1.substr(0, kLine1.size() - 1);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string line;
    bool record;
  };
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"trailing white space", good + " \t ", true},
      {"extra key", with(R"("source":"zalo")", R"("extra":[1,{"a":2}],"source":"zalo")"), true},
      {"keys in another order", with(R"("source":"zalo","kind":"user")", R"("kind":"user","source":"zalo")"), true},
      {"array of the twelve values",
       R"(["zalo","user","t1","s1","n","m1","1","p","c","tn","text",true])", true},
      {"is_self as a string", with(R"("is_self":false)", R"("is_self":"true")"), false},
      {"thread_name missing", with(R"("thread_name":"Nhóm",)", ""), false},
      {"preview null", with(R"("preview":"xem trước")", R"("preview":null)"), false},
      {"text after the object", good + "x", false},
      {"a second object after it", good + "{}", false},
      {"key given twice", with(R"("kind":"user")", R"("kind":"user","kind":"user")"), false},
      {"ts as a number", with(R"("ts":"1700000000001")", R"("ts":1700000000001)"), false},
      {"array of eleven", R"(["zalo","user","t1","s1","n","m1","1","p","c","tn","text"])", false},
      {"array with a number", R"(["zalo","user","t1","s1","n","m1",1,"p","c","tn","text",true])", false},
      {"not JSON", "{\"source\":", false},
      {"a string", "\"zalo\"", false},
      {"an empty object", "{}", false},
      {"an extra key given twice", with(R"("source":"zalo")", R"("x":1,"x":{"y":[2]},"source":"zalo")"), false},
      {"nested duplicates in an extra key", with(R"("source":"zalo")", R"("x":{"y":1,"y":2},"source":"zalo")"), true},
      {"an object as a field", with(R"("kind":"user")", R"("kind":{"a":"user"})"), false},
      {"array of thirteen", R"(["zalo","user","t1","s1","n","m1","1","p","c","tn","text",true,"x"])", false},
      {"array with a nested array", R"(["zalo","user","t1","s1","n","m1","1","p","c","tn",["text"],true])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutboxMessage::from_line(c.line).has_value(), c.record) << c.name;
  }
}

// Lines as written are read by a short path of their own; these give it every escape it may meet
// and the forms it must leave to the general reader, with what the general reader makes of them.
TEST(OutboxRecord, ContentEscapesReadAsStandardJson) {
  const std::string good = kLine1.substr(0, kLine1.size() - 1);
  const std::string field = R"("content":"nội dung 1")";
  struct Case {
    std::string name;
    std::string content;  // the JSON text of the field's value
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"plain UTF-8", R"("é 😀")", "é 😀"},
      {"empty", R"("")", ""},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes in either case", R"("\u00e9\u00C9\u0041")", "éÉA"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"three-byte escape", R"("\u20ac")", "€"},
      {"surrogate pair", R"("\ud83d\ude00")", "😀"},
      {"lone surrogate", R"("\ud800")", std::nullopt},
      {"unknown escape", R"("\x")", std::nullopt},
      {"short unicode escape", R"("\u12")", std::nullopt},
      {"raw tab", "\"a\tb\"", std::nullopt},
      {"raw DEL", "\"a\x7f\"", "a\x7f"},
      {"bad UTF-8", "\"a\xff\"", std::nullopt},
      {"not a string", "7", std::nullopt},
      {"unterminated", R"("abc)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line = good;
    line.replace(line.find(field), field.size(), "\"content\":" + c.content);
    auto record = OutboxMessage::from_line(line);
    ASSERT_EQ(record.has_value(), c.read.has_value()) << c.name;
    if (!record) continue;
    OutboxMessage expected = message(1);
    expected.content = *c.read;
    EXPECT_EQ(*record, expected) << c.name;
  }
  OutboxMessage self = message(1);
  self.is_self = true;
  EXPECT_EQ(OutboxMessage::from_line(self.to_line()), self) << "is_self true, and the line feed after the object";
  EXPECT_EQ(OutboxMessage::from_line(good + "\r"), message(1)) << "white space after the object";
  EXPECT_FALSE(OutboxMessage::from_line(good.substr(0, good.size() - 1) + ",}").has_value());
}

// Every record written reads back as itself, whatever its fields hold.
TEST(OutboxRecord, OddRecordsRoundTrip) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  std::vector<OutboxMessage> records(5, message(1));
  records[0].content = every_byte;
  records[1].preview = std::string("\0\"\\\x7f", 4);
  records[2].sender_name = "Đặng Thị Ánh 😀 \u00e9";
  records[3] = OutboxMessage{};
  records[4].thread_name = "\\u0041";
  for (const auto& r : records) {
    const std::string line = r.to_line();
    EXPECT_EQ(OutboxMessage::from_line(std::string_view(line).substr(0, line.size() - 1)), r) << line;
  }
}

TEST_F(OutboxTest, LoadSkipsBlankLinesReadsCrLfAndCountsBrokenLinesOnce) {
  make_data_folder();
  const std::string l1 = message(1).to_line();
  const std::string l2 = message(2).to_line();
  std::string crlf = l2.substr(0, l2.size() - 1) + "\r\n";
  std::string bad_utf8 = message(3).to_line();
  bad_utf8.replace(bad_utf8.find("nội"), std::string("nội").size(), "n\xff\xfe");
  write_file(file, l1 + "\n   \n\t\r\n" + crlf + "{\"broken\":true}\n" + bad_utf8 + "not json\n" +
                       message(4).to_line().substr(0, 40));
  testing::internal::CaptureStderr();
  auto loaded = load(file);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->records.size(), 3u);
  EXPECT_EQ(loaded->records[0], message(1));
  EXPECT_EQ(loaded->records[1], message(2));
  EXPECT_EQ(loaded->records[2].content, "n\xEF\xBF\xBD\xEF\xBF\xBD dung 3") << "bad bytes become U+FFFD";
  EXPECT_EQ(loaded->broken, 3u);
  EXPECT_EQ(err, "msg_outbox: bỏ qua 3 dòng hỏng trong " + file + "\n");
}

TEST_F(OutboxTest, MissingFileIsEmptyWithoutALogLine) {
  testing::internal::CaptureStderr();
  auto loaded = load(file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_EQ(loaded->broken, 0u);
}

TEST_F(OutboxTest, LoadRefusesASymbolicLinkAndReportsOtherErrors) {
  make_data_folder();
  write_file(root + "/elsewhere", message(1).to_line());
  std::filesystem::create_symlink(root + "/elsewhere", file);
  EXPECT_FALSE(load(file).ok());
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(load(file).ok());
}

TEST_F(OutboxTest, FirstAppendCreatesAPrivateFileInAPrivateFolder) {
  ASSERT_TRUE(append(*app, message(1)));
  ASSERT_TRUE(append(*app, message(2)));
  EXPECT_EQ(read_file(file), kLine1 + message(2).to_line());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(QUEUED.load(), 2u);
  EXPECT_TRUE(DRAIN_NOW.load());
  EXPECT_EQ(last_error(), "");
}

TEST_F(OutboxTest, AppendRepairsATornLastLine) {
  make_data_folder();
  const std::string l1 = message(1).to_line();
  const std::string l2 = message(2).to_line();
  struct Case {
    std::string name;
    std::string before;
    std::string after;  // the file after appending message(3)
  };
  const std::vector<Case> cases = {
      {"half a line is cut off", l1 + l2.substr(0, 30), l1 + message(3).to_line()},
      {"a whole record without its line end is kept", l1 + l2.substr(0, l2.size() - 1), l1 + l2 + message(3).to_line()},
      {"a torn first line", l2.substr(0, 10), message(3).to_line()},
      {"a CR without LF", l1 + "\r", l1 + message(3).to_line()},
  };
  for (const auto& c : cases) {
    write_file(file, c.before);
    EXPECT_TRUE(append(*app, message(3))) << c.name;
    EXPECT_EQ(read_file(file), c.after) << c.name;
  }
}

TEST_F(OutboxTest, AppendThatFailsPartWayLeavesTheFileAsItWas) {
  ASSERT_TRUE(append(*app, message(1)));
  const std::string before = read_file(file);
  const auto queued = QUEUED.load();
  faults::partial_write = 17;
  faults::fail_next_write = true;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(append(*app, message(2)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(file), before) << "no partial line stays behind";
  EXPECT_EQ(QUEUED.load(), queued);
  EXPECT_THAT(last_error(), HasSubstr("không ghi được tin nhắn vào hàng đợi: "));
  EXPECT_THAT(err, HasSubstr("msg_outbox: không ghi được tin nhắn vào hàng đợi: "));
  ASSERT_TRUE(append(*app, message(3)));
  EXPECT_EQ(read_file(file), before + message(3).to_line());
}

TEST_F(OutboxTest, AppendFailuresAreRecorded) {
  // The folder cannot be created: a regular file stands where its parent should be.
  write_file(root + "/share", "");
  EXPECT_FALSE(append(*app, message(1)));
  EXPECT_EQ(last_error(), "không mở được thư mục dữ liệu — không lưu được tin nhắn");
  EXPECT_EQ(QUEUED.load(), 0u);

  // A symbolic link in place of the file is not followed.
  std::filesystem::remove(root + "/share");
  reset_path_for_tests();
  make_data_folder();
  write_file(root + "/target", "keep\n");
  std::filesystem::create_symlink(root + "/target", file);
  EXPECT_FALSE(append(*app, message(1)));
  EXPECT_THAT(last_error(), HasSubstr("không ghi được tin nhắn vào hàng đợi: "));
  EXPECT_EQ(read_file(root + "/target"), "keep\n");

  // A record that is not UTF-8 is not written.
  std::filesystem::remove(file);
  OutboxMessage bad = message(2);
  bad.content = "\xff";
  EXPECT_FALSE(append(*app, bad));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(QUEUED.load(), 0u);
}

TEST_F(OutboxTest, RewriteReplacesTheContentAndLeavesNoTemporaryFile) {
  make_data_folder();
  write_file(file, "junk\n" + message(9).to_line());
  ASSERT_TRUE(rewrite(file, messages(1, 3)).ok());
  EXPECT_EQ(read_file(file), message(1).to_line() + message(2).to_line() + message(3).to_line());
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(rewrite(file, {}).ok());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(file), "");
}

TEST_F(OutboxTest, RewriteFailingAtTheRenameLeavesTheOldFile) {
  make_data_folder();
  ASSERT_TRUE(rewrite(file, messages(1, 5)).ok());
  const std::string before = read_file(file);
  faults::fail_next_rename = true;
  Status s = rewrite(file, messages(10, 2));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), HasSubstr("os error 5"));
  EXPECT_EQ(read_file(file), before);
  // The next rewrite cuts the stale temporary file and goes through.
  ASSERT_TRUE(rewrite(file, messages(20, 1)).ok());
  EXPECT_EQ(read_file(file), message(20).to_line());
}

TEST_F(OutboxTest, RewriteDoesNotFollowALinkAtTheTemporaryPath) {
  make_data_folder();
  ASSERT_TRUE(rewrite(file, messages(1, 1)).ok());
  write_file(root + "/victim", "precious\n");
  std::filesystem::create_symlink(root + "/victim", file + ".tmp");
  EXPECT_FALSE(rewrite(file, messages(2, 1)).ok());
  EXPECT_EQ(read_file(root + "/victim"), "precious\n");
  EXPECT_EQ(read_file(file), message(1).to_line());
}

TEST_F(OutboxTest, CapEvictsTheOldestPastTwentyThousand) {
  make_data_folder();
  ASSERT_TRUE(rewrite(file, messages(0, 20000)).ok());
  QUEUED = 20000;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(append(*app, message(20000)));
  const std::string err = testing::internal::GetCapturedStderr();
  auto kept = records();
  ASSERT_EQ(kept.size(), 20000u);
  EXPECT_EQ(kept.front(), message(1)) << "the oldest record is gone";
  EXPECT_EQ(kept.back(), message(20000));
  EXPECT_EQ(QUEUED.load(), 20000u);
  EXPECT_EQ(DROPPED.load(), 1u);
  EXPECT_EQ(last_error(), "hàng đợi đầy — đã bỏ 1 tin cũ nhất chưa gửi được");
  EXPECT_EQ(err, "msg_outbox: hàng đợi đầy — đã bỏ 1 tin cũ nhất chưa gửi được\n");
}

// At the cap the file is not rewritten for each append: the oldest record's line is blanked in
// place, and what any reader of the file sees is exactly the newest 20000, in order.
TEST_F(OutboxTest, AppendsAtTheCapEvictInPlace) {
  make_data_folder();
  ASSERT_TRUE(rewrite(file, messages(0, 20000)).ok());
  QUEUED = 20000;
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  testing::internal::CaptureStderr();
  for (int i = 20000; i < 20003; ++i) ASSERT_TRUE(append(*app, message(i)));
  (void)testing::internal::GetCapturedStderr();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
  auto loaded = load(file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->broken, 0u);
  EXPECT_EQ(loaded->records, messages(3, 20000));
  EXPECT_EQ(QUEUED.load(), 20000u);
  EXPECT_EQ(DROPPED.load(), 3u);
}

TEST_F(OutboxTest, CapChangesNothingWhenTheFileHoldsFewerThanTheCount) {
  make_data_folder();
  ASSERT_TRUE(rewrite(file, messages(0, 10)).ok());
  QUEUED = 20005;
  ASSERT_TRUE(append(*app, message(10)));
  EXPECT_EQ(records().size(), 11u);
  EXPECT_EQ(QUEUED.load(), 20006u);
  EXPECT_EQ(DROPPED.load(), 0u);
}

TEST_F(OutboxTest, CapFailureKeepsTheAppendedRecord) {
  make_data_folder();
  ASSERT_TRUE(rewrite(file, messages(0, 20000)).ok());
  QUEUED = 20000;
  faults::fail_next_pwrite = true;
  ASSERT_TRUE(append(*app, message(20000))) << "the append itself succeeded";
  EXPECT_THAT(last_error(), HasSubstr("không dọn được hàng đợi tin nhắn: "));
  EXPECT_EQ(records().size(), 20001u);
  EXPECT_EQ(DROPPED.load(), 0u);
  // A later append evicts both.
  ASSERT_TRUE(append(*app, message(20001)));
  auto kept = records();
  ASSERT_EQ(kept.size(), 20000u);
  EXPECT_EQ(kept.front(), message(2));
  EXPECT_EQ(DROPPED.load(), 2u);
  EXPECT_EQ(last_error(), "hàng đợi đầy — đã bỏ 2 tin cũ nhất chưa gửi được");
}

TEST(OutboxErrors, RepeatedFailureLogsOnceAndDropsLogEveryTime) {
  reset_state();
  testing::internal::CaptureStderr();
  record_failure("lỗi A");
  record_failure("lỗi A");
  record_failure("lỗi B");
  record_failure("lỗi A");
  record_dropped(2, "bỏ 2");
  record_dropped(3, "bỏ 2");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "msg_outbox: lỗi A\nmsg_outbox: lỗi B\nmsg_outbox: lỗi A\nmsg_outbox: bỏ 2\nmsg_outbox: bỏ 2\n");
  EXPECT_EQ(DROPPED.load(), 5u);
  EXPECT_EQ(last_error(), "bỏ 2");
  reset_state();
}


// On a nearly full 16 MiB file system with 8 MiB of blank lines, a compaction that cannot fit
// leaves no temporary file behind and no append is refused. The file system is a tmpfs mounted in
// a private mount namespace of a child process; without the right to make one the test is skipped.
TEST_F(OutboxTest, FullDiskCompactionLeavesNoTemporaryFileAndRefusesNoAppend) {
  std::filesystem::create_directories(root + "/small");
  const std::string small = root + "/small";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 passed, 77 no namespace, others name the failed step.
    if (::unshare(CLONE_NEWNS) != 0) std::_Exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::_Exit(77);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) std::_Exit(77);
    const std::string folder = small + "/data";
    const std::string path = folder + "/messages-outbox.jsonl";
    if (::mkdir(folder.c_str(), 0700) != 0) std::_Exit(10);
    // 8.5 MiB of blank lines, then 3,000 live records of about 1.2 KB.
    std::string bytes(8u << 20, ' ');
    bytes += std::string(512u << 10, ' ') + "\n";
    for (int i = 0; i < 3000; ++i) {
      OutboxMessage m = message(i);
      m.content = std::string(1100, 'n');
      bytes += m.to_line();
    }
    write_file(path, bytes);
    // Fill the disk up to about 2 MiB of free space: too little for the 3.6 MB rewrite.
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) std::_Exit(11);
    const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (room < (3u << 20)) std::_Exit(12);
    write_file(small + "/filler", std::string(room - (2u << 20), 'f'));
    // A rewrite that does not fit fails and takes its temporary file with it.
    std::vector<OutboxMessage> many(3000, message(1));
    for (auto& m : many) m.content = std::string(1100, 'n');
    if (rewrite(folder + "/other.jsonl", many).ok()) std::_Exit(13);
    if (std::filesystem::exists(folder + "/other.jsonl.tmp")) std::_Exit(14);
    // Appends: each one would try the compaction; none may be refused, nothing may be left over.
    reset_path_for_tests();
    app->set_dirs(folder, small + "/config");
    for (int i = 0; i < 20; ++i) {
      OutboxMessage m = message(5000 + i);
      m.content = std::string(1100, 'a');
      if (!append(*app, m)) std::_Exit(15);
      if (std::filesystem::exists(path + std::string(kTempSuffix))) std::_Exit(16);
    }
    auto loaded = load(path);
    if (!loaded.ok() || loaded->records.size() != 3020) std::_Exit(17);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see the exit codes in the child)";
}

}  // namespace
}  // namespace ombrix::msg_outbox
