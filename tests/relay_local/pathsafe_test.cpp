#include "pathsafe.hpp"

#include "support/local_fixture.hpp"

#include <sys/stat.h>

#include <fstream>

namespace ombrix {
namespace {

namespace fs = std::filesystem;

const std::string kAbsolute = "đường dẫn phải là tương đối (không phải tuyệt đối)";
const std::string kEscapes = "đường dẫn thoát ra ngoài thư mục làm việc";
const std::string kViaLink = "đường dẫn (qua liên kết) thoát ra ngoài thư mục làm việc";
const std::string kThroughLink = "đường dẫn đi qua một liên kết (symlink) — từ chối để an toàn";

class PathSafe : public testing::LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    root = tmp / "root";
    outside = tmp / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    std::ofstream(root / "sub" / "f.txt") << "x";
    std::ofstream(outside / "f.txt") << "secret";
    fs::create_directory_symlink(outside, root / "out");            // leads out
    fs::create_symlink(outside / "f.txt", root / "outfile");         // a file outside
    fs::create_directory_symlink(root / "sub", root / "in");         // stays in
    fs::create_directory_symlink("sub", root / "in_relative");       // stays in, relative target
    fs::create_symlink(tmp / "nowhere", root / "dead");              // leads nowhere
    fs::create_directory_symlink("../sub", root / "sub" / "back_in");  // in, through ".."
  }
  fs::path root, outside;
};

TEST_F(PathSafe, ResolvesOrRefuses) {
  const std::string r = root.string();
  struct Case {
    std::string rel;
    std::string resolved;  // empty when refused
    std::string error;
  } cases[] = {
      {"  notes/a.md \t", r + "/notes/a.md", ""},
      {"", r, ""},
      {"   ", r, ""},
      {"sub/f.txt", r + "/sub/f.txt", ""},
      {"sub/./new/../f.txt", r + "/sub/./new/../f.txt", ""},  // kept as written behind a missing folder
      {"sub/missing/deeper/x.txt", r + "/sub/missing/deeper/x.txt", ""},
      {"/etc/hosts", "", kAbsolute},
      {" /etc/hosts", "", kAbsolute},
      {"../x", "", kEscapes},
      {"a/../../x", "", kEscapes},
      {"sub/../../root/sub/f.txt", r + "/sub/f.txt", ""},  // comes back in on paper
      {"sub/../../outside/f.txt", "", kEscapes},
      {"out", "", kViaLink},
      {"out/f.txt", "", kViaLink},
      {"out/new.txt", "", kViaLink},
      {"outfile", "", kViaLink},
      {"in/f.txt", r + "/sub/f.txt", ""},
      {"in/new.txt", r + "/sub/new.txt", ""},
      {"in_relative/new/x", r + "/sub/new/x", ""},
      {"sub/back_in/f.txt", r + "/sub/f.txt", ""},
      {"dead", "", kThroughLink},
      {"dead/x.txt", "", kThroughLink},
      {"missing/../dead", "", kThroughLink},
      // A writer would create "missing" and then reach the link through "..".
      {"missing/../out/f.txt", "", kThroughLink},
      {"missing/../new.txt", r + "/missing/../new.txt", ""},
      {std::string("sub/a\0b", 7), "", "đường dẫn chứa ký tự không hợp lệ"},
  };
  for (const auto& c : cases) {
    auto result = pathsafe::resolve_within(r, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << "'" << c.rel << "': " << result.error();
      EXPECT_EQ(*result, c.resolved) << c.rel;
    } else {
      ASSERT_FALSE(result.ok()) << "'" << c.rel << "' -> " << *result;
      EXPECT_EQ(result.error(), c.error) << c.rel;
    }
  }
}

TEST_F(PathSafe, RootIsCanonicalisedFirst) {
  fs::create_directory_symlink(root, tmp / "root_link");
  auto via_link = pathsafe::resolve_within((tmp / "root_link").string(), "sub/f.txt");
  ASSERT_TRUE(via_link.ok()) << via_link.error();
  EXPECT_EQ(*via_link, (root / "sub" / "f.txt").string());

  auto missing = pathsafe::resolve_within((tmp / "no-root").string(), "a.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "không mở được thư mục làm việc: No such file or directory (os error 2)");
}

TEST_F(PathSafe, CanonicalExisting) {
  EXPECT_EQ(pathsafe::canonical_existing((root / "in" / "." / "f.txt").string()), (root / "sub" / "f.txt").string());
  EXPECT_EQ(pathsafe::canonical_existing((root / "sub" / ".." / "sub").string()), (root / "sub").string());
  EXPECT_EQ(pathsafe::canonical_existing((root / "nothing").string()), std::nullopt);
  EXPECT_EQ(pathsafe::canonical_existing((root / "dead").string()), std::nullopt);
  EXPECT_EQ(pathsafe::canonical_existing(std::string((root / "sub").string() + std::string("\0/x", 3))), std::nullopt);
}

// The folder of a path is opened step by step without following any link, even one that stays
// inside (resolve_within resolves those away, so one met here was put there since); missing
// folders are made on the way.
TEST_F(PathSafe, OpensTheFolderOfAPathWithoutFollowingLinks) {
  const std::string r = root.string();
  struct Case {
    std::string resolved;
    std::string error;        // empty: opened
    std::string folder, name;  // what was opened: the folder's canonical path, and the last name
  } cases[] = {
      {r + "/sub/f.txt", "", r + "/sub", "f.txt"},
      {r + "/new/deeper/f.txt", "", r + "/new/deeper", "f.txt"},
      {r + "/gone/../f.txt", "", r, "f.txt"},
      {r, "", r, ""},
      {r + "/in/f.txt", kThroughLink, "", ""},
      {r + "/out/f.txt", kThroughLink, "", ""},
      {r + "/dead/f.txt", kThroughLink, "", ""},
      {r + "/sub/f.txt/x", "không tạo được thư mục: Not a directory (os error 20)", "", ""},
      {outside.string() + "/f.txt", kThroughLink, "", ""},
  };
  for (const auto& c : cases) {
    auto held = pathsafe::open_folder_of(r, c.resolved);
    if (!c.error.empty()) {
      ASSERT_FALSE(held.ok()) << c.resolved;
      EXPECT_EQ(held.error(), c.error) << c.resolved;
      continue;
    }
    ASSERT_TRUE(held.ok()) << c.resolved << ": " << held.error();
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(held->folder.get())), c.folder) << c.resolved;
    EXPECT_EQ(held->name, c.name) << c.resolved;
  }
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_FALSE(fs::exists(outside / "f.txt" / "x"));
  auto no_root = pathsafe::open_folder_of((tmp / "missing").string(), (tmp / "missing/f").string());
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error(), "không mở được thư mục làm việc: No such file or directory (os error 2)");
}

// One lookup gives both the canonical text and the metadata, of the same file.
TEST_F(PathSafe, LocateNamesWhatItOpened) {
  struct stat real {};
  ASSERT_EQ(::stat((root / "sub").c_str(), &real), 0);
  for (const auto& path : {root / "sub", root / "in", root / "in_relative", root / "sub" / ".." / "sub"}) {
    auto found = pathsafe::locate(path.string());
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->canonical, (root / "sub").string()) << path;
    EXPECT_EQ(found->st.st_ino, real.st_ino) << path;
  }
  EXPECT_FALSE(pathsafe::locate((root / "dead").string()));
  EXPECT_FALSE(pathsafe::locate((root / "missing").string()));
  EXPECT_FALSE(pathsafe::locate(std::string("/tmp\0/x", 7)));
}

}  // namespace
}  // namespace ombrix
