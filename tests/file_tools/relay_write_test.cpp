#include "relay_fs.hpp"
#include "relay_ws.hpp"

#include "grants.hpp"
#include "pathsafe.hpp"
#include "relay.hpp"
#include "tool_fixture.hpp"
#include "workspace.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FakeApp;

class WriteLocal : public testing::ToolFixture {
 protected:
  Result<json> write(const json& args) {
    return on_worker([&] { return relay_fs::run(*app, args.dump()); });
  }
  std::vector<FakeApp::ShownDialog> panels() { return app->dialogs(); }
};

TEST_F(WriteLocal, SavePanelTitleNameAndResult) {
  struct Case {
    json args;
    std::string title;
    std::string name;
    std::string content;
  } cases[] = {
      {{{"content", "xin chào"}, {"reason", "Lưu báo cáo"}, {"suggested_name", "bao-cao.md"}}, "Lưu báo cáo",
       "bao-cao.md", "xin chào"},
      {{{"content", "a"}, {"reason", "   "}, {"suggested_name", " \t"}}, "Chọn nơi lưu file", "", "a"},
      {{{"suggested_name", " a.txt "}}, "Chọn nơi lưu file", " a.txt ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path target = tmp / ("out" + std::to_string(n++) + ".txt");
    app->script_path_answer(target.string());
    auto written = write(c.args);
    ASSERT_TRUE(written.ok()) << c.args << ": " << written.error();
    EXPECT_EQ(written->dump(), json({{"bytes_written", c.content.size()}, {"path", target.string()}}).dump());
    EXPECT_EQ(read_file(target), c.content);
    const auto shown = panels().back();
    EXPECT_EQ(shown.kind, FakeApp::ShownDialog::Kind::SaveFile);
    EXPECT_EQ(shown.save.title, c.title);
    EXPECT_EQ(shown.save.file_name, c.name);
    EXPECT_EQ(shown.save.start_folder, "");
  }
}

TEST_F(WriteLocal, OverwritesAFileAndNamesARawPathAsText) {
  const fs::path raw = tmp / "b\xff\xfe.txt";
  write_file(raw, "old old old");
  ASSERT_EQ(::chmod(raw.c_str(), 0600), 0);
  app->script_path_answer(raw.string());
  auto written = write({{"content", "new"}});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ((*written)["path"], tmp.string() + "/b\uFFFD\uFFFD.txt");
  EXPECT_EQ(read_file(raw), "new");
  struct stat st {};
  ASSERT_EQ(::stat(raw.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(tmp).size(), 1u);
}

TEST_F(WriteLocal, RefusalsAndFailures) {
  // Too large: refused before any panel.
  auto too_large = write({{"content", std::string(relay_fs::kMaxContentBytes + 1, 'x')}});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "nội dung quá lớn (20 MB, tối đa 20 MB)");
  EXPECT_TRUE(panels().empty());

  auto bad = write({{"content", 5}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "tham số không hợp lệ: invalid type: integer `5`, expected a string for `content`");
  auto not_object = on_worker([&] { return relay_fs::run(*app, "\"x\""); });
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), "tham số không hợp lệ: invalid type: string \"x\", expected struct Params");

  app->script_path_answer(std::nullopt);
  auto cancelled = write({{"content", "x"}});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "người dùng đã hủy lưu file");

  fs::create_directory(tmp / "dir");
  app->script_path_answer((tmp / "dir").string());
  auto on_dir = write({{"content", "x"}});
  ASSERT_FALSE(on_dir.ok());
  EXPECT_EQ(on_dir.error(), "không ghi được file: Is a directory (os error 21)");

  // Exactly the limit is written.
  app->script_path_answer((tmp / "big.txt").string());
  auto exact = write({{"content", std::string(relay_fs::kMaxContentBytes, 'x')}});
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(fs::file_size(tmp / "big.txt"), relay_fs::kMaxContentBytes);
}

// A link at the chosen name is refused, not written through: put there while the save panel was
// open (over the file the user saw), or already there, to a file or to nothing.
TEST_F(WriteLocal, ALinkAtTheChosenNameIsRefused) {
  write_file(tmp / "secret", "secret");
  const std::string refused = "không ghi được file: " + std::string(relay_fs::kLinkRefused);

  write_file(tmp / "report.txt", "mine");
  app->script_path_answer((tmp / "report.txt").string());
  std::atomic<bool> done{false};
  Result<json> swapped = Error{"not run"};
  std::thread worker([&] {
    swapped = relay_fs::run(*app, json{{"content", "new"}}.dump());
    done = true;
  });
  // The panel is open (its answer waits for the pump): the name becomes a link meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app->dialogs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::remove(tmp / "report.txt");
  fs::create_symlink(tmp / "secret", tmp / "report.txt");
  app->pump_until([&] { return done.load(); }, std::chrono::seconds(60));
  worker.join();
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), refused);

  fs::create_symlink(tmp / "nowhere", tmp / "dangling.txt");
  fs::create_symlink(tmp, tmp / "folder-link");
  for (const char* name : {"report.txt", "dangling.txt", "folder-link"}) {
    app->script_path_answer((tmp / name).string());
    auto written = write({{"content", "new"}});
    ASSERT_FALSE(written.ok()) << name;
    EXPECT_EQ(written.error(), refused) << name;
  }
  EXPECT_EQ(read_file(tmp / "secret"), "secret");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(tmp / "report.txt"));
  EXPECT_EQ(names_in(tmp), (std::set<std::string>{"secret", "report.txt", "dangling.txt", "folder-link"}));
}

class WriteWorkspace : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    fs::create_directories(tmp / "base");
  }
  fs::path use_workspace() {
    auto set = workspace::set((tmp / "base").string());
    EXPECT_TRUE(set.has_value());
    return *set;
  }
  Result<json> write(const json& args) {
    return on_worker([&] { return relay_ws::run(*app, args.dump()); });
  }
};

TEST_F(WriteWorkspace, CreatesFoldersThenOverwrites) {
  const fs::path ws = use_workspace();
  auto first = write({{"relative_path", "  notes/2024/a.md \n"}, {"content", "một"}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->dump(), json({{"bytes_written", 5},
                                 {"created", true},
                                 {"path", (ws / "notes/2024/a.md").string()},
                                 {"workspace", ws.string()}})
                               .dump());
  EXPECT_EQ(read_file(ws / "notes/2024/a.md"), "một");
  auto again = write({{"relative_path", "notes/2024/a.md"}, {"content", ""}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["created"], false);
  EXPECT_EQ((*again)["bytes_written"], 0);
  EXPECT_EQ(read_file(ws / "notes/2024/a.md"), "");
  EXPECT_TRUE(app->dialogs().empty());
}

TEST_F(WriteWorkspace, RefusedPathsWriteNothing) {
  const fs::path ws = use_workspace();
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", ws / "out");
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"relative_path", "../x.txt"}, {"content", "x"}}, "đường dẫn thoát ra ngoài thư mục làm việc"},
      {{{"relative_path", "a/../../x.txt"}, {"content", "x"}}, "đường dẫn thoát ra ngoài thư mục làm việc"},
      {{{"relative_path", (tmp / "abs.txt").string()}, {"content", "x"}},
       "đường dẫn phải là tương đối (không phải tuyệt đối)"},
      {{{"relative_path", "out/f.txt"}, {"content", "x"}}, "đường dẫn (qua liên kết) thoát ra ngoài thư mục làm việc"},
      {{{"relative_path", " \t"}, {"content", "x"}}, "thiếu relative_path"},
      {{{"content", "x"}}, "thiếu relative_path"},
      {{{"relative_path", "big.txt"}, {"content", std::string(relay_fs::kMaxContentBytes + 1, 'x')}},
       "nội dung quá lớn (20 MB, tối đa 20 MB)"},
      {{{"relative_path", 1}}, "tham số không hợp lệ: invalid type: integer `1`, expected a string for `relative_path`"},
  };
  for (const auto& c : cases) {
    auto written = write(c.args);
    ASSERT_FALSE(written.ok()) << c.args["relative_path"];
    EXPECT_EQ(written.error(), c.error) << c.args["relative_path"];
  }
  EXPECT_EQ(names_in(ws), std::set<std::string>{"out"});
  EXPECT_EQ(names_in(tmp), (std::set<std::string>{"base", "outside"}));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST_F(WriteWorkspace, PicksTheWorkspaceWhenNoneIsSet) {
  // Cancelled: nothing is set.
  app->script_path_answer(std::nullopt);
  auto cancelled = write({{"relative_path", "a.txt"}, {"content", "x"}, {"reason", "Chọn chỗ cho ghi chú"}});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "người dùng đã hủy chọn thư mục làm việc");
  ASSERT_EQ(app->dialogs().size(), 1u);
  EXPECT_EQ(app->dialogs()[0].kind, FakeApp::ShownDialog::Kind::PickFolder);
  EXPECT_EQ(app->dialogs()[0].title, "Chọn chỗ cho ghi chú");
  EXPECT_EQ(workspace::get(), std::nullopt);

  // Picked: the workspace is made inside, registered, and the file written.
  app->script_path_answer((tmp / "base").string());
  auto written = write({{"relative_path", "a.txt"}, {"content", "x"}, {"reason", "  "}});
  ASSERT_TRUE(written.ok()) << written.error();
  const fs::path ws = tmp / "base" / "OmbrixPA-Workspace";
  EXPECT_EQ(app->dialogs().back().title, "Chọn thư mục làm việc cho trợ lý");
  EXPECT_EQ((*written)["workspace"], ws.string());
  EXPECT_EQ((*written)["created"], true);
  EXPECT_EQ(read_file(ws / "a.txt"), "x");
  EXPECT_EQ(workspace::get(), ws.string());
  EXPECT_EQ(grants::load().size(), 1u);
}

TEST_F(WriteWorkspace, ExistingTargetRightAfterPickingIsNotOverwritten) {
  const fs::path ws = tmp / "base" / "OmbrixPA-Workspace";
  fs::create_directories(ws);
  write_file(ws / "a.txt", "keep me");
  app->script_path_answer((tmp / "base").string());
  auto written = write({{"relative_path", "a.txt"}, {"content", "x"}});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(),
            "Đã đặt thư mục làm việc. Hãy yêu cầu lại thao tác ghi để xác nhận ghi đè file đã có.");
  EXPECT_EQ(read_file(ws / "a.txt"), "keep me");
  // The workspace stays set; the next request writes.
  EXPECT_EQ(workspace::get(), ws.string());
  auto next = write({{"relative_path", "a.txt"}, {"content", "x"}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ((*next)["created"], false);
}

TEST_F(WriteWorkspace, WorkspaceThatCannotBeSetOrFolderThatCannotBeMade) {
  // A picked file cannot hold the workspace folder.
  write_file(tmp / "plain", "x");
  app->script_path_answer((tmp / "plain").string());
  ::testing::internal::CaptureStderr();
  auto unset = write({{"relative_path", "a.txt"}});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("workspace: create "));
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error(), "không đặt được thư mục làm việc");
  EXPECT_EQ(workspace::get(), std::nullopt);

  const fs::path ws = use_workspace();
  write_file(ws / "file", "x");
  auto blocked = write({{"relative_path", "file/sub/a.txt"}, {"content", "x"}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("không tạo được thư mục: "));
  EXPECT_EQ(read_file(ws / "file"), "x");
}

TEST_F(WriteWorkspace, FailedOverwriteLeavesTheOldFileWhole) {
  const fs::path ws = use_workspace();
  std::string old;
  for (int i = 0; i < 5000; ++i) old += static_cast<char>('a' + i % 26);
  write_file(ws / "notes.md", old);
  const std::string error = testing::with_file_size_limit(16 * 1024, [&] {
    auto written = relay_ws::run(*app, json{{"relative_path", "notes.md"}, {"content", std::string(200000, 'z')}}.dump());
    return written.ok() ? std::string("written") : written.error();
  });
  EXPECT_EQ(error, "không ghi được file: File too large (os error 27)");
  EXPECT_EQ(read_file(ws / "notes.md"), old);
  EXPECT_EQ(names_in(ws), std::set<std::string>{"notes.md"});
}

// The race: while the gate looks and the tool writes, over and over, a thread swaps the target
// (or, in the other row, its folder) between the real one and a link to a file (a folder) outside
// the workspace. The outside file is never written and nothing appears outside.
TEST_F(WriteWorkspace, ALinkSwappedInWhileWritingIsNeverWrittenThrough) {
  const fs::path ws = use_workspace();
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "dir");
  write_file(outside / "secret", "secret");
  write_file(outside / "dir" / "a.txt", "secret");
  fs::create_directories(ws / "sub");
  write_file(ws / "sub" / "a.txt", "mine");
  fs::create_directory_symlink(outside / "dir", ws / ".other-dir");

  struct Row {
    const char* name;
    std::string relative;
    std::function<void()> swap;
  } rows[] = {
      {"file", "a.txt",
       [&] {
         // Fresh each time: a write replaces whichever of the two it meets.
         fs::create_symlink(outside / "secret", ws / ".link");
         fs::rename(ws / ".link", ws / "a.txt");
         write_file(ws / ".file", "mine");
         fs::rename(ws / ".file", ws / "a.txt");
       }},
      {"folder", "sub/a.txt",
       [&] {
         ::renameat2(AT_FDCWD, (ws / "sub").c_str(), AT_FDCWD, (ws / ".other-dir").c_str(), RENAME_EXCHANGE);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string args = json{{"relative_path", row.relative}, {"content", "written"}}.dump();
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) {
        row.swap();
        std::this_thread::yield();
      }
    });
    int written = 0;
    std::map<std::string, int> refusals;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; round < 5000 && std::chrono::steady_clock::now() < until; ++round) {
      auto gate = relay::gate_context("write_workspace_file", args);
      ASSERT_TRUE(gate);
      auto result = relay_ws::run(*app, args, gate->confirmed);
      if (result.ok())
        ++written;
      else
        ++refusals[result.error()];
      ASSERT_EQ(read_file(outside / "secret"), "secret") << "round " << round;
      ASSERT_EQ(read_file(outside / "dir" / "a.txt"), "secret") << "round " << round;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(written, 0);
    for (const auto& [error, count] : refusals)
      EXPECT_THAT(error, ::testing::AnyOf(std::string(pathsafe::kThroughLink), std::string(relay_ws::kChangedAfterConsent),
                                          "đường dẫn (qua liên kết) thoát ra ngoài thư mục làm việc",
                                          // the gate saw no file there; one that appeared is not replaced
                                          "không ghi được file: File exists (os error 17)"))
          << count;
  }
  EXPECT_EQ(names_in(outside), (std::set<std::string>{"secret", "dir"}));
  EXPECT_EQ(names_in(outside / "dir"), std::set<std::string>{"a.txt"});
}

}  // namespace
}  // namespace ombrix
