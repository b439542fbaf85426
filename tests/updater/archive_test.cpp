#include "update_archive.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace ombrix::testing {
namespace {

class UpdateArchive : public TempDirTest {
 protected:
  // Unpacks `entries` into <tmp>/root/staging; everything else under <tmp>/root must stay as it
  // was (it holds one bystander file that the attacks aim at).
  Status unpack(const std::vector<ArchiveEntry>& entries, const update_archive::Limits& limits = {}) {
    write_file(tmp / "archive.tar.gz", make_targz(entries));
    fs::create_directories(staging());
    write_file(tmp / "root/bystander", "keep");
    before_ = snapshot(tmp / "root");
    return update_archive::unpack((tmp / "archive.tar.gz").string(), staging().string(), limits);
  }
  fs::path staging() const { return tmp / "root/staging"; }
  // What changed under <tmp>/root outside the staging folder, and outside <tmp>/root.
  void expect_nothing_outside_staging() {
    auto after = snapshot(tmp / "root");
    std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("staging/"); });
    std::erase_if(before_, [](const auto& kv) { return kv.first.starts_with("staging/"); });
    EXPECT_EQ(after, before_);
    EXPECT_EQ(names_in(tmp), (std::vector<std::string>{"archive.tar.gz", "root"}));
  }

  std::map<std::string, std::string> before_;
};

TEST_F(UpdateArchive, UnpacksFoldersFilesAndInnerLinksWithMaskedModes) {
  Status s = unpack({dir("./"), file("./ombrix-desktop", "program", 06777), dir("./share", 0777),
                     file("./share/data.txt", "data", 0666), symlink("./share/again", "../ombrix-desktop"),
                     symlink("./here", "share/./data.txt"), file("plain", "no dot prefix", 0600)});
  ASSERT_TRUE(s) << s.error();
  auto mode = [&](const char* p) { return static_cast<int>(fs::symlink_status(staging() / p).permissions()); };
  EXPECT_EQ(read_file(staging() / "ombrix-desktop"), "program");
  EXPECT_EQ(mode("ombrix-desktop"), 0755);  // no set-id, sticky or write for others
  EXPECT_EQ(mode("share"), 0755);
  EXPECT_EQ(mode("share/data.txt"), 0644);
  EXPECT_EQ(mode("plain"), 0600);
  EXPECT_EQ(fs::read_symlink(staging() / "share/again"), "../ombrix-desktop");
  EXPECT_EQ(read_file(staging() / "here"), "data");
  expect_nothing_outside_staging();
}

TEST_F(UpdateArchive, RefusesEntriesThatReachOutsideTheFolder) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
  } cases[] = {
      {"dot-dot", {file("../x", "escaped")}},
      {"dot-dot inside", {dir("a"), file("a/../../x", "escaped")}},
      {"absolute path", {file((tmp / "root/x").string(), "escaped")}},
      {"link out, then a file through it", {symlink("out", ".."), file("out/x", "escaped")}},
      {"link to an absolute path, then a file through it", {symlink("out", (tmp / "root").string()), file("out/x", "escaped")}},
      {"link to the bystander, then a file over it", {symlink("by", "../bystander"), file("by", "overwritten")}},
      {"inner link, then a file through it", {dir("d"), symlink("l", "d"), file("l/x", "through a link")}},
      {"link climbing out of a sub-folder", {dir("d"), symlink("d/up", "../../bystander")}},
      {"hard link", {file("a", "x"), {"b", ArchiveEntry::Kind::Hardlink, {}, 0644, "../bystander"}}},
      {"FIFO", {{"fifo", ArchiveEntry::Kind::Fifo, {}, 0644, {}}}},
      {"device", {{"null", ArchiveEntry::Kind::CharDevice, {}, 0644, {}}}},
      {"duplicate file", {file("a", "one"), file("a", "two")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = unpack(c.entries);
    EXPECT_FALSE(s) << c.what;
    expect_nothing_outside_staging();
    EXPECT_EQ(read_file(tmp / "root/bystander"), "keep");
    fs::remove_all(staging());
  }
}

TEST_F(UpdateArchive, CapsEntriesAndUnpackedSizeAndRefusesNonArchives) {
  update_archive::Limits limits{.max_entries = 3, .max_total_bytes = 1000};
  EXPECT_TRUE(unpack({file("a", "1"), file("b", "2"), file("c", "3")}, limits));
  fs::remove_all(staging());
  EXPECT_FALSE(unpack({file("a", "1"), file("b", "2"), file("c", "3"), file("d", "4")}, limits));
  fs::remove_all(staging());
  EXPECT_FALSE(unpack({file("a", std::string(600, 'x')), file("b", std::string(600, 'y'))}, limits));
  fs::remove_all(staging());

  write_file(tmp / "not.tar.gz", "plain text, not an archive");
  fs::create_directories(staging());
  EXPECT_FALSE(update_archive::unpack((tmp / "not.tar.gz").string(), staging().string()));
}

}  // namespace
}  // namespace ombrix::testing
