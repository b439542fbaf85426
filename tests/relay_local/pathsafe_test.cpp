#include "pathsafe.hpp"

#include "support/local_fixture.hpp"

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

}  // namespace
}  // namespace ombrix
