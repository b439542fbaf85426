#include "relay_folder.hpp"

#include "tool_fixture.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FakeApp;

class ReadFolder : public testing::ToolFixture {
 protected:
  Result<json> read(const json& args) {
    return on_worker([&] { return relay_folder::run(*app, args.dump()); });
  }
  json record_named(const json& out, const std::string& name) {
    for (const auto& f : out["files"])
      if (f["name"] == name) return f;
    ADD_FAILURE() << "no record " << name;
    return json();
  }
};

TEST(ReadFolderArgs, ParamsAndExtensions) {
  struct Case {
    const char* args;
    const char* error;  // part of the message; nullptr when it reads
  } cases[] = {
      {R"({"path":"/x","max_files":3,"include_content":true,"reason":"r","other":null})", nullptr},
      {"{}", nullptr},
      {R"({"max_files":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_files":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_files":null})", "invalid type: null, expected u64"},
      {R"({"path":null})", "invalid type: null, expected a string for `path`"},
      {R"({"include_content":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"include_content":null})", "invalid type: null, expected a boolean"},
      {R"({"reason":1})", "invalid type: integer `1`, expected a string for `reason`"},
      {"[]", "expected struct Params"},
  };
  platform::FakeApp app;
  for (const auto& c : cases) {
    auto read = relay_folder::read_params(c.args);
    EXPECT_EQ(read.ok(), c.error == nullptr) << c.args;
    if (c.error && !read.ok()) {
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.error)) << c.args;
      auto run = relay_folder::run(app, c.args);
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error(), "tham số không hợp lệ: " + read.error());
    }
  }
  std::pair<const char*, const char*> exts[] = {{"a.txt", "txt"}, {"NOTES.MD", "MD"}, {".bashrc", ""},
                                                {"a.tar.gz", "gz"}, {"noext", ""},    {"a.", ""},
                                                {"..x", "x"},       {".a.yml", "yml"}};
  for (auto [name, ext] : exts) EXPECT_EQ(relay_folder::extension(name), ext) << name;
  for (const char* t : {"md", "TXT", "Markdown", "json", "yaml", "yml", "htm", "html", "conf", "toml", "ini", "rtf",
                        "log", "csv", "tsv", "xml"})
    EXPECT_TRUE(relay_folder::is_text_extension(t)) << t;
  for (const char* t : {"", "pdf", "mdx", "jsonl", "docx", "t xt"}) EXPECT_FALSE(relay_folder::is_text_extension(t)) << t;
}

TEST_F(ReadFolder, CountsOnlyRegularFilesDirectlyInside) {
  for (int i = 0; i < 59; ++i) write_file(tmp / fmt::format("f{:02}.txt", i), "x");
  write_file(tmp / ".bashrc", "alias");
  fs::create_directory(tmp / "sub");
  write_file(tmp / "sub" / "inner.txt", "not listed");
  fs::create_symlink(tmp / "f00.txt", tmp / "link.txt");
  fs::create_directory_symlink(tmp / "sub", tmp / "dirlink");
  fs::create_symlink(tmp / "gone", tmp / "dangling.md");
  // A FIFO named like a text file: reading it would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((tmp / "fifo.txt").c_str(), 0600), 0);

  struct Case {
    json max;  // null: absent
    size_t returned;
  } cases[] = {{nullptr, 50}, {0, 50}, {501, 50}, {1, 1}, {59, 59}, {60, 60}, {500, 60}};
  for (const auto& c : cases) {
    json args{{"path", tmp.string()}, {"include_content", true}};
    if (!c.max.is_null()) args["max_files"] = c.max;
    auto out = read(args);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ((*out)["file_count"], 60) << c.max;
    EXPECT_EQ((*out)["returned"], c.returned) << c.max;
    EXPECT_EQ((*out)["files"].size(), c.returned) << c.max;
    EXPECT_EQ((*out)["truncated"], c.returned < 60) << c.max;
    EXPECT_EQ((*out)["path"], tmp.string());
    for (const auto& f : (*out)["files"]) {
      const std::string name = f["name"];
      EXPECT_TRUE(name == ".bashrc" || (name.size() == 7 && name[0] == 'f')) << name;
    }
  }
  auto all = read({{"path", tmp.string()}, {"include_content", true}, {"max_files", 500}});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(record_named(*all, ".bashrc").dump(),
            json({{"content_skipped", "binary_or_unsupported"}, {"ext", ""}, {"name", ".bashrc"}, {"size_bytes", 5}})
                .dump());
  EXPECT_EQ(record_named(*all, "f07.txt").dump(),
            json({{"content", "x"}, {"ext", "txt"}, {"name", "f07.txt"}, {"size_bytes", 1}}).dump());
}

TEST_F(ReadFolder, ContentOfTextFiles) {
  const size_t limit = relay_folder::kContentLimit;
  write_file(tmp / "NOTES.MD", "# ghi chú");
  write_file(tmp / "exact.log", std::string(limit, 'a'));
  write_file(tmp / "over.log", std::string(limit, 'b') + "c");
  // A two-byte character cut by the limit.
  write_file(tmp / "cut.txt", std::string(limit - 1, 'd') + "\xc3\xa9");
  write_file(tmp / "latin1.txt", "caf\xe9 ok");
  write_file(tmp / "data.bin", std::string("\x00\x01", 2));
  write_file(tmp / std::string("bad\xff.txt"), "x");

  auto out = read({{"path", tmp.string()}, {"include_content", true}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)["file_count"], 7);
  EXPECT_EQ(record_named(*out, "NOTES.MD").dump(),
            json({{"content", "# ghi chú"}, {"ext", "MD"}, {"name", "NOTES.MD"}, {"size_bytes", 10}}).dump());
  auto exact = record_named(*out, "exact.log");
  EXPECT_EQ(exact["content"], std::string(limit, 'a'));
  EXPECT_FALSE(exact.contains("content_truncated"));
  auto over = record_named(*out, "over.log");
  EXPECT_EQ(over["content"], std::string(limit, 'b'));
  EXPECT_EQ(over["content_truncated"], true);
  EXPECT_EQ(over["size_bytes"], limit + 1);
  auto cut = record_named(*out, "cut.txt");
  EXPECT_EQ(cut["content"], std::string(limit - 1, 'd') + "\uFFFD");
  EXPECT_EQ(cut["content_truncated"], true);
  EXPECT_EQ(record_named(*out, "latin1.txt")["content"], "caf\uFFFD ok");
  EXPECT_EQ(record_named(*out, "data.bin")["content_skipped"], "binary_or_unsupported");
  // A name that is not UTF-8 shows as empty, without an extension, and is not read.
  EXPECT_EQ(record_named(*out, "").dump(),
            json({{"content_skipped", "binary_or_unsupported"}, {"ext", ""}, {"name", ""}, {"size_bytes", 1}}).dump());

  // Without content only the three keys.
  auto bare = read({{"path", tmp.string()}});
  ASSERT_TRUE(bare.ok());
  for (const auto& f : (*bare)["files"]) {
    EXPECT_EQ(f.size(), 3u) << f;
    EXPECT_TRUE(f.contains("ext") && f.contains("name") && f.contains("size_bytes")) << f;
  }
}

TEST_F(ReadFolder, NamedPaths) {
  fs::create_directory(tmp / "empty");
  fs::create_directory(tmp / "real");
  write_file(tmp / "real" / "a.txt", "a");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  write_file(tmp / "file.txt", "x");
  const std::string missing = (tmp / "missing").string();

  auto empty = read({{"path", (tmp / "empty").string()}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dump(), json({{"file_count", 0},
                                 {"files", json::array()},
                                 {"path", (tmp / "empty").string()},
                                 {"returned", 0},
                                 {"truncated", false}})
                               .dump());
  auto through_link = read({{"path", "  " + (tmp / "link").string() + "\t"}});
  ASSERT_TRUE(through_link.ok());
  EXPECT_EQ((*through_link)["path"], (tmp / "link").string());
  EXPECT_EQ((*through_link)["files"][0]["name"], "a.txt");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(tmp / "file.txt").string(), "đường dẫn không phải là thư mục"},
      {missing, "không mở được thư mục \"" + missing + "\": No such file or directory (os error 2)"},
      {tmp.string() + std::string("\0/x", 3),
       "không mở được thư mục \"" + tmp.string() + std::string("\0/x", 3) + "\": Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto out = read({{"path", c.path}});
    ASSERT_FALSE(out.ok()) << c.path;
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_TRUE(app->dialogs().empty());
}

TEST_F(ReadFolder, BlankPathAsksForTheFolder) {
  const fs::path odd = tmp / "th\xffu";
  fs::create_directory(odd);
  write_file(odd / "a.md", "A");
  app->script_path_answer(odd.string());
  auto picked = read({{"path", "   "}, {"include_content", true}});
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ((*picked)["path"], tmp.string() + "/th\uFFFDu");
  EXPECT_EQ((*picked)["files"][0]["content"], "A");
  ASSERT_EQ(app->dialogs().size(), 1u);
  EXPECT_EQ(app->dialogs()[0].kind, FakeApp::ShownDialog::Kind::PickFolder);
  EXPECT_EQ(app->dialogs()[0].title, "Chọn thư mục để trợ lý đọc");

  app->script_path_answer(std::nullopt);
  auto cancelled = read({{"reason", " Xem tài liệu "}});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "người dùng đã hủy chọn thư mục");
  EXPECT_EQ(app->dialogs().back().title, " Xem tài liệu ");

  fs::remove_all(odd);
  app->script_path_answer(odd.string());
  auto gone = read(json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "không đọc được thư mục: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ombrix
