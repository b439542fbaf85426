#include "fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace ombrix::fileio {
namespace {

// A NUL byte would cut the path short and name something else.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error(errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  std::uint64_t v = engine();
  for (int i = 0; i < 12; ++i, v >>= 4) out += digits[v & 15];
  return out;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Identity Identity::of(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return {};
  return Identity{true, st.st_dev, st.st_ino};
}

bool Identity::still_at(const std::string& path) const {
  const Identity now = of(path);
  return now.exists == exists && (!exists || (now.dev == dev && now.ino == ino));
}

Result<Opened> open_for_reading(int dirfd, const std::string& name, bool follow_links) {
  if (has_nul(name)) return Error{os_error(EINVAL)};
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  int fd = ::openat(dirfd, name.c_str(), flags);
  if (fd < 0) return Error{os_error(errno)};
  Opened opened{Fd(fd), {}};
  if (::fstat(fd, &opened.st) != 0) return Error{os_error(errno)};
  return opened;
}

Result<std::string> read_up_to(int fd, std::size_t max, std::size_t size_hint) {
  std::string out;
  out.resize(std::min(max, std::max<std::size_t>(size_hint, 4096)));
  std::size_t got = 0;
  while (got < max) {
    if (got == out.size()) out.resize(std::min(max, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Status replace_file(const std::string& path, std::string_view bytes) {
  if (has_nul(path) || path.empty()) return Error{os_error(path.empty() ? ENOENT : EINVAL)};
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error{os_error(EISDIR)};
    // A device or FIFO is not replaced by a plain file behind the user's back.
    if (!S_ISREG(st.st_mode)) return Error{os_error(EINVAL)};
    exists = true;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return Error{os_error(errno)};
    target = resolved;
    std::free(resolved);
  } else if (errno != ENOENT) {
    return Error{os_error(errno)};
  }

  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Hidden, and short enough for any name the target may have.
  const std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + base.substr(0, 120) + ".ombrix-";

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = prefix + random_suffix();
    // A new file gets the usual creation mode (the process mask applies); a replacement gets the
    // old file's bits below.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return Error{os_error(errno)};
  }
  if (fd < 0) return Error{os_error(EEXIST)};
  Fd file(fd);

  auto fail = [&](int err) -> Status {
    file = Fd();
    ::unlink(temp.c_str());
    return Error{os_error(err)};
  };
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  if (auto written = write_all(fd, bytes); !written) {
    file = Fd();
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

Result<std::optional<struct stat>> entry_at(int dirfd, const std::string& name) {
  if (has_nul(name) || name.empty()) return Error{os_error(name.empty() ? ENOENT : EINVAL)};
  // O_PATH with O_NOFOLLOW opens a link itself, so its type shows.
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<struct stat>{};
    return Error{os_error(errno)};
  }
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{os_error(errno)};
  return std::optional<struct stat>(st);
}

Status replace_at(int dirfd, const std::string& name, std::string_view bytes, const struct stat* replacing) {
  if (has_nul(name) || name.empty() || name.find('/') != std::string::npos) return Error{os_error(EINVAL)};
  if (name == "." || name == "..") return Error{os_error(EISDIR)};
  if (replacing) {
    if (S_ISDIR(replacing->st_mode)) return Error{os_error(EISDIR)};
    if (S_ISLNK(replacing->st_mode)) return Error{os_error(ELOOP)};
    if (!S_ISREG(replacing->st_mode)) return Error{os_error(EINVAL)};
  }
  const std::string prefix = "." + name.substr(0, 120) + ".ombrix-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = prefix + random_suffix();
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, replacing ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return Error{os_error(errno)};
  }
  if (fd < 0) return Error{os_error(EEXIST)};
  Fd file(fd);

  auto fail = [&](int err) -> Status {
    file = Fd();
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Error{os_error(err)};
  };
  if (replacing && ::fchmod(fd, replacing->st_mode & 07777) != 0) return fail(errno);
  if (auto written = write_all(fd, bytes); !written) {
    file = Fd();
    ::unlinkat(dirfd, temp.c_str(), 0);
    return written;
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (!replacing) {
    if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    // A file system without the flag gets the plain rename.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace ombrix::fileio
