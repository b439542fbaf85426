#include "fileio.hpp"

#include "tool_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace ombrix {
namespace {

namespace fs = std::filesystem;

class FileIo : public testing::ToolFixture {
 protected:
  mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(FileIo, ReplacesContentKeepingModeAndLinks) {
  const fs::path file = tmp / "a.txt";
  write_file(file, "old content that is longer");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(fileio::replace_file(file.string(), "new").ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0640u);

  // A link keeps being a link; the file it names gets the content.
  fs::create_symlink(file, tmp / "link");
  ASSERT_TRUE(fileio::replace_file((tmp / "link").string(), "through the link").ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(read_file(file), "through the link");

  // A new file gets the creation mode less the process mask; empty content is a file too.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(fileio::replace_file((tmp / "new.md").string(), "").ok());
  ::umask(old_mask);
  EXPECT_EQ(read_file(tmp / "new.md"), "");
  EXPECT_EQ(mode_of(tmp / "new.md"), 0644u);
  EXPECT_EQ(names_in(tmp), (std::set<std::string>{"a.txt", "link", "new.md"}));
}

TEST_F(FileIo, RefusesWhatIsNotAFileAndWritesNothing) {
  fs::create_directory(tmp / "dir");
  ASSERT_EQ(::mkfifo((tmp / "pipe.txt").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(tmp / "dir").string(), "Is a directory (os error 21)"},
      {(tmp / "pipe.txt").string(), "Invalid argument (os error 22)"},
      {(tmp / "missing" / "x.txt").string(), "No such file or directory (os error 2)"},
      {tmp.string() + std::string("/x\0y", 4), "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto written = fileio::replace_file(c.path, "x");
    ASSERT_FALSE(written.ok()) << c.path;
    EXPECT_EQ(written.error(), c.error) << c.path;
  }
  EXPECT_EQ(names_in(tmp), (std::set<std::string>{"dir", "pipe.txt"}));
  EXPECT_TRUE(fs::is_empty(tmp / "dir"));
}

TEST_F(FileIo, FailedOverwriteLeavesTheOldFileWhole) {
  const fs::path file = tmp / "report.txt";
  std::string old;
  for (int i = 0; i < 3000; ++i) old += static_cast<char>(i * 7 % 251);
  write_file(file, old);
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  const std::string bigger(1 << 20, 'n');
  const std::string error = testing::with_file_size_limit(64 * 1024, [&] {
    auto written = fileio::replace_file(file.string(), bigger);
    return written.ok() ? std::string("written") : written.error();
  });
  EXPECT_EQ(error, "File too large (os error 27)");
  EXPECT_EQ(read_file(file), old);
  EXPECT_EQ(mode_of(file), 0604u);
  EXPECT_EQ(names_in(tmp), (std::set<std::string>{"report.txt"}));
}

TEST_F(FileIo, OpensWithoutWaitingAndReadsNoMoreThanAsked) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // No writer: a blocking open would never return.
  auto fifo = fileio::open_for_reading(AT_FDCWD, (tmp / "fifo").string(), true);
  ASSERT_TRUE(fifo.ok()) << fifo.error();
  EXPECT_TRUE(S_ISFIFO(fifo->st.st_mode));

  write_file(tmp / "ten", "0123456789");
  fs::create_symlink(tmp / "ten", tmp / "link");
  auto through = fileio::open_for_reading(AT_FDCWD, (tmp / "link").string(), true);
  ASSERT_TRUE(through.ok());
  EXPECT_TRUE(S_ISREG(through->st.st_mode));
  auto refused = fileio::open_for_reading(AT_FDCWD, (tmp / "link").string(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many levels of symbolic links (os error 40)");

  for (auto [max, hint, expected] : {std::tuple{size_t{4}, size_t{0}, "0123"}, {11, 11, "0123456789"},
                                     {10, 1, "0123456789"}, {0, 0, ""}}) {
    auto opened = fileio::open_for_reading(AT_FDCWD, (tmp / "ten").string(), true);
    ASSERT_TRUE(opened.ok());
    auto bytes = fileio::read_up_to(opened->fd.get(), max, hint);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, expected) << max;
  }
}

}  // namespace
}  // namespace ombrix
