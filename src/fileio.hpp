#pragma once

#include "result.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::fileio {

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

struct Opened {
  Fd fd;
  struct stat st {};  // of the open descriptor, not of the name
};

// The file a name led to when it was looked up, following links (its device and inode), or that
// it led to nothing: what the user confirmed, so that only that same file is used after consent.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;

  static Identity of(const std::string& path);
  bool same_as(const struct stat& st) const { return exists && st.st_dev == dev && st.st_ino == ino; }
  // Whether `path` leads to the same file now (or still to none).
  bool still_at(const std::string& path) const;
};

// Opens `name` for reading, relative to `dirfd` (AT_FDCWD for a plain path), and describes what
// was opened. O_NONBLOCK keeps a FIFO from blocking the open, O_CLOEXEC keeps the descriptor
// out of children; `follow_links` false adds O_NOFOLLOW. The caller checks the type in `st`:
// whatever the name held when it was looked up, only the descriptor's type counts. The error is
// the system's text.
Result<Opened> open_for_reading(int dirfd, const std::string& name, bool follow_links);

// Reads from the current position up to `max` bytes or the end of the file, whichever comes
// first; `size_hint` (the file's size) sizes the buffer. Reading limit + 1 bytes tells a file
// over the limit without reading more of it. The error is the system's text.
Result<std::string> read_up_to(int fd, std::size_t max, std::size_t size_hint = 0);

// Replaces the whole content of the file at `path` (created when missing) with `bytes`, so that
// a failure at any point leaves the old file as it was: the bytes go to a new file beside the
// target (created exclusively, with the old file's permission bits), are flushed to disk, and
// the new file is renamed over the target; on failure the new file is removed. A link at `path`
// is followed: the file it names gets the new content and the link stays. The error is the
// system's text.
Status replace_file(const std::string& path, std::string_view bytes);

// What the entry `name` of the folder `dirfd` is now, looked at without following a link (a
// link shows as a link): nothing when there is no such entry. The error is the system's text.
Result<std::optional<struct stat>> entry_at(int dirfd, const std::string& name);

// Replaces the entry `name` of the folder `dirfd` by a file holding `bytes`, as replace_file
// does but by descriptor and without following a link: the new file is made, written and flushed
// inside `dirfd`, then renamed over `name` there, so a link put at `name` meanwhile is replaced,
// never written through. `replacing` is the regular file the caller found at `name` (its
// permission bits are kept); nothing means a new file, and an entry that appeared at `name`
// meanwhile is then left alone (EEXIST). The error is the system's text.
Status replace_at(int dirfd, const std::string& name, std::string_view bytes, const struct stat* replacing);

}  // namespace ombrix::fileio
