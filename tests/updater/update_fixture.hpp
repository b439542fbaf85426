#pragma once

// Temporary folders, install folders, archives and folder snapshots for the updater's tests.

#include "install_layout.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::permissions(p, mode);
}

// One entry of a test archive.
struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string name;
  Kind kind = Kind::File;
  std::string data;  // file contents
  int mode = 0644;
  std::string link;  // link target
};

inline ArchiveEntry file(std::string name, std::string data, int mode = 0644) {
  return {std::move(name), ArchiveEntry::Kind::File, std::move(data), mode, {}};
}
inline ArchiveEntry dir(std::string name, int mode = 0755) {
  return {std::move(name), ArchiveEntry::Kind::Dir, {}, mode, {}};
}
inline ArchiveEntry symlink(std::string name, std::string target) {
  return {std::move(name), ArchiveEntry::Kind::Symlink, {}, 0777, std::move(target)};
}

// A gzip-compressed tar of `entries`, in order, as bytes.
inline std::string make_targz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      case ArchiveEntry::Kind::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdevmajor(ae, 1);
        archive_entry_set_rdevminor(ae, 3);
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == ArchiveEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Every entry below `root`: its kind, mode and contents (or link target), by relative path.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st;
    ::lstat(p.c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode))
      what += " -> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      what += " " + read_file(p);
    // Read lexically: a link inside must not be resolved into another entry's name.
    out[p.lexically_relative(root).string()] = what;
  }
  return out;
}

// A fresh temporary folder per test, resolved (no links in its path).
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-update-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // <tmp>/prefix/lib/ombrix-desktop holding a program, the marker and `extra` files.
  fs::path make_install(const std::string& program = "old program",
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    fs::path folder = tmp / "prefix/lib/ombrix-desktop";
    write_file(folder / "ombrix-desktop", program, fs::perms(0755));
    write_file(folder / std::string(install_layout::kMarker), "installed\n");
    for (const auto& [name, data] : extra) write_file(folder / name, data, fs::perms(0755));
    return folder;
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp;
};

}  // namespace ombrix::testing
