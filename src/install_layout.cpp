#include "install_layout.hpp"

#include "log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace ombrix::install_layout {
namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string parent_of(const std::string& dir) { return std::filesystem::path(dir).parent_path().string(); }
std::string name_of(const std::string& dir) { return std::filesystem::path(dir).filename().string(); }
std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

Status copy_file(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error{errno_text("cannot read " + from)};
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    ::close(in);
    return Error{errno_text("cannot create " + to)};
  }
  std::vector<char> buf(1 << 16);
  Status status;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Error{errno_text("cannot read " + from)};
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
      p += w;
      n -= w;
    }
    if (n > 0) {
      status = Error{errno_text("cannot write " + to)};
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && status) status = Error{errno_text("cannot write " + to)};
  if (!status) ::unlink(to.c_str());
  return status;
}

// The folder the program runs from and the descriptor that holds its shared lock; never
// destroyed, never closed.
struct RunningFolder {
  std::mutex lock;
  std::optional<std::string> path;
  int fd = -1;
};
RunningFolder& running_folder() {
  static auto* f = new RunningFolder;
  return *f;
}

// Opens `path` without following a last link and takes an exclusive lock without waiting: the
// descriptor, or -1 when something else holds a lock on it (or it cannot be opened).
int lock_exclusively(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Status hold_running_folder(const std::string& executable) {
  auto& f = running_folder();
  std::lock_guard g(f.lock);
  if (f.path) return {};
  std::string dir = parent_of(executable);
  if (executable.empty() || executable.front() != '/' || dir.empty()) return Error{"the program path is not absolute"};
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{errno_text("cannot open " + dir)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error e{errno_text("cannot lock " + dir)};
    ::close(fd);
    return e;
  }
  f.path = dir;
  f.fd = fd;
  return {};
}

std::optional<std::string> program_folder() {
  {
    auto& f = running_folder();
    std::lock_guard g(f.lock);
    if (f.path) return f.path;
  }
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  std::string dir = parent_of(*exe);
  if (dir.empty()) return std::nullopt;
  return dir;
}

Result<std::string> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"cannot find the running program: " + ec.message()};
  std::string path = exe.string();
  if (path.ends_with(" (deleted)")) return Error{"the running program has been removed"};
  return path;
}

Result<std::string> find(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return Error{"the program path is not absolute"};
  std::string dir = parent_of(executable);
  if (dir.empty() || dir == "/") return Error{"the program does not live in an install folder"};
  struct stat st;
  if (::lstat(join(dir, kMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error{dir + " is not an install folder (no " + std::string(kMarker) + ")"};
  if (::access(dir.c_str(), W_OK) != 0 || ::access(parent_of(dir).c_str(), W_OK) != 0)
    return Error{"no write access to " + dir + " and its parent folder"};
  return dir;
}

std::string work_prefix(const std::string& install_dir) {
  std::string prefix = ".";
  prefix += name_of(install_dir);
  prefix += ".update-";
  return prefix;
}

void remove_stale(const std::string& install_dir) {
  const std::string parent = parent_of(install_dir);
  const std::string prefix = work_prefix(install_dir);
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const std::string path = join(parent, name);
    // A program running from it, or an update at work on it, holds a lock: it stays. A link is
    // nothing anyone runs from and goes as a link.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    int held = -1;
    if (!S_ISLNK(st.st_mode)) {
      held = lock_exclusively(path);
      if (held < 0) continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (held >= 0) ::close(held);
    if (ec) log("updater", "cannot remove {}: {}", path, ec.message());
  }
}

Result<TempFile> create_download_file(const std::string& install_dir) {
  std::string path = join(parent_of(install_dir), work_prefix(install_dir) + "XXXXXX");
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error{errno_text("cannot create a download file beside " + install_dir)};
  // New and unique: nobody else can hold it yet.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return TempFile{path, fd};
}

Result<StagingDir> create_staging_dir(const std::string& install_dir) {
  std::string path = join(parent_of(install_dir), work_prefix(install_dir) + "XXXXXX");
  if (!::mkdtemp(path.data())) return Error{errno_text("cannot create an unpacking folder beside " + install_dir)};
  // The folder becomes the install folder: readable by everyone, like the one it replaces.
  ::chmod(path.c_str(), 0755);
  // Taken at once; a clean-up that came between would have found it empty and unlocked.
  int lock = lock_exclusively(path);
  if (lock < 0) {
    Error e{errno_text("cannot lock the unpacking folder " + path)};
    remove_tree(path);
    return e;
  }
  return StagingDir{path, lock};
}

Status check_program(const std::string& staging) {
  struct stat st;
  if (::lstat(join(staging, kProgram).c_str(), &st) != 0) return Error{"the update does not hold the program"};
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return Error{"the update's program is not an executable file"};
  return {};
}

Status ensure_marker(const std::string& staging) {
  const std::string path = join(staging, kMarker);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return {};
    return Error{"the update's install marker is not a file"};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error{errno_text("cannot write the install marker")};
  static constexpr char kText[] = "ombrix-desktop install folder\n";
  bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
  if (::close(fd) != 0) ok = false;
  if (!ok) return Error{"cannot write the install marker"};
  return {};
}

Status carry_over_driver(const std::string& install_dir, const std::string& staging) {
  const std::string from = join(install_dir, kDriver);
  const std::string to = join(staging, kDriver);
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return {};
  struct stat existing;
  if (::lstat(to.c_str(), &existing) == 0) return {};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(from, ec);
    if (ec || ::symlink(target.c_str(), to.c_str()) != 0) return Error{"cannot carry over " + from};
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  return copy_file(from, to, st.st_mode);
}

Status swap(const std::string& install_dir, const std::string& staging) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
    return Error{errno_text("cannot exchange " + install_dir + " with the new folder")};
  int parent = ::open(parent_of(install_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    ::fsync(parent);
    ::close(parent);
  }
  return {};
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace ombrix::install_layout
