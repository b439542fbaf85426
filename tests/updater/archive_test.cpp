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
      {"link climbing out through another link",
       {dir("d"), symlink("d/up", ".."), symlink("l", "d/up/../bystander")}},
      {"dot-dot after a name", {dir("d"), symlink("l", "d/../x")}},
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

// A damaged archive whose reader gives a failure without a text of its own.
TEST_F(UpdateArchive, RefusesADamagedArchiveThatGivesNoErrorText) {
  static const unsigned char kDamaged[] =
      "\x1f\x8b\x08\x00\xeb\xab\x23\x6b\x02\xff\xed\xd6\xd1\x0a\x82\x30\x18\x86\xe1\x5d\xca\x6e\x20\xdd"
      "\x74\xd3\x2b\xa8\xa3\x6e\x62\x96\x98\x94\x4e\x36\x03\xcf\xba\xf5\x46\x74\x92\x94\x07\xc1\xbf\x02"
      "\xbf\x07\xc4\x9d\x7f\xec\xd5\x24\x65\xe4\x44\x50\x6a\xfd\x78\x07\xf3\xf7\x9b\x73\x21\x54\xc6\xb8"
      "\x66\x11\x5c\xfd\x68\x1c\xe7\x6c\xa5\x6c\x57\xb9\x76\xda\x1c\x6b\x7f\x1e\xed\x40\xb7\x7f\xa1\xd4"
      "\xe7\xfd\xa5\x7a\xdd\x5f\x0a\x5d\x86\xfd\x05\xf6\x27\x77\xdb\xee\x77\x7c\x70\xb6\x71\xa6\x63\xb0"
      "\x3a\x97\xb6\x22\xff\x02\x7c\xd1\x7f\xa5\x73\xf4\x3f\xd6\xfe\x93\x93\x93\x93\x93\x93\x93\x93\x93"
      "\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93"
      "\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93"
      "\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93"
      "\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93\x93"
      "\x93\x93\x93\xe1\x99\x12\x6f\x13\x49\xb8\xff\x62\xff\x45\x3e\xef\xbf\x14\x0a\xfd\x8f\xb4\x3f\x22"
      "\xb8\xf2\xfe\x3f\xef\x3f\x69\xff\x97\xef\xff\xec\x2c\xa5\x12\xe1\xff\x2f\xa3\x0e\x13\xee\x3f\xf3"
      "\x27\xe3\xea\xb4\x3d\xd8\xde\xa7\x26\x19\xfa\xe6\x2f\xfa\x1f\xf2\x2f\xd1\xff\xee\x68\x16\x07\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x5f\xba\x03\xa0\x00";
  write_file(tmp / "damaged.tar.gz", std::string(reinterpret_cast<const char*>(kDamaged), sizeof kDamaged - 1));
  fs::create_directories(staging());
  Status s = update_archive::unpack((tmp / "damaged.tar.gz").string(), staging().string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().ends_with(": unknown error")) << s.error();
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
