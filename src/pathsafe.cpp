#include "pathsafe.hpp"

#include "ombrix_relay_core/capability.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace ombrix::pathsafe {
namespace {

namespace capability = ombrix_relay_core::capability;

constexpr const char* kAbsolute = "đường dẫn phải là tương đối (không phải tuyệt đối)";
constexpr const char* kEscapes = "đường dẫn thoát ra ngoài thư mục làm việc";
constexpr const char* kEscapesViaLink = "đường dẫn (qua liên kết) thoát ra ngoài thư mục làm việc";
constexpr const char* kBadCharacter = "đường dẫn chứa ký tự không hợp lệ";

Result<std::string> canonical(const std::string& path) {
  // The C library stops at a NUL byte; such a path would name something else.
  if (path.find('\0') != std::string::npos) return Error{os_error(EINVAL)};
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Error{os_error(errno)};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The components of an absolute path as the path parser sees them: empty pieces and "." are
// dropped, ".." is kept.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    i = slash + 1;
  }
  return parts;
}

std::string join(const std::string& base, std::string_view name) {
  if (name.empty()) return base;
  if (!base.empty() && base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

std::string absolute_of(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

bool within(const std::string& path, const std::string& root) {
  return capability::path_within(text::lossy_utf8(path), text::lossy_utf8(root));
}

}  // namespace

Result<std::string> resolve_within(std::string_view root_in, std::string_view rel_in) {
  const std::string rel(text::trim(rel_in));
  if (!rel.empty() && rel.front() == '/') return Error{kAbsolute};
  if (rel.find('\0') != std::string::npos) return Error{kBadCharacter};

  auto canonical_root = canonical(std::string(root_in));
  if (!canonical_root) return Error{"không mở được thư mục làm việc: " + canonical_root.error()};
  const std::string& base = *canonical_root;

  const std::string joined = join(base, rel);
  if (!within(joined, base)) return Error{kEscapes};

  // Canonicalise the deepest existing ancestor and keep the names below it as written.
  std::string resolved = joined;
  {
    std::vector<std::string> parts = components(joined);
    size_t count = parts.size();
    std::vector<std::string> tail;
    for (;;) {
      auto found = canonical(absolute_of(parts, count));
      if (found) {
        resolved = *found;
        for (auto it = tail.rbegin(); it != tail.rend(); ++it) resolved = join(resolved, *it);
        break;
      }
      if (count == 0 || parts[count - 1] == "..") break;
      tail.push_back(parts[count - 1]);
      --count;
    }
  }

  if (!within(resolved, base)) return Error{kEscapesViaLink};

  // Links that canonicalisation leaves in place (one to nowhere, one behind a missing folder
  // and "..") are refused outright.
  const std::vector<std::string> base_parts = components(base);
  const std::vector<std::string> parts = components(resolved);
  if (parts.size() < base_parts.size() || !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
    return Error{kThroughLink};
  // ".." after a folder that does not exist yet is taken back lexically: the file system cannot
  // look through the missing folder, but once a writer creates it, "missing/../link" reaches the
  // link.
  std::vector<std::string> below;
  for (size_t i = base_parts.size(); i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (!below.empty()) below.pop_back();
      continue;
    }
    below.push_back(parts[i]);
    std::string prefix = base;
    for (const auto& name : below) prefix = join(prefix, name);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error{kThroughLink};
  }
  return resolved;
}

std::optional<std::string> canonical_existing(std::string_view path) {
  auto found = canonical(std::string(path));
  if (!found) return std::nullopt;
  return std::move(*found);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `text` names the file `st` describes (a check, so that a name that led elsewhere is not shown).
bool names(const std::string& text, const struct stat& st) {
  struct stat now {};
  return !text.empty() && text.front() == '/' && ::stat(text.c_str(), &now) == 0 && same_file(now, st);
}

// Whether openat2 is there; a kernel without it gets O_NOFOLLOW steps.
std::atomic<bool> no_openat2{false};

// Opens the folder `name` (one component) inside `dirfd` without following a link. ELOOP for a
// link, ENOTDIR for something else.
int open_step(int dirfd, const std::string& name) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  // O_PATH with O_NOFOLLOW opens a link itself: its type tells.
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISLNK(st.st_mode))
    err = ELOOP;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  if (err) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<Located> locate(std::string_view path_in) {
  const std::string path(path_in);
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Located found;
  found.fd = fileio::Fd(fd);
  if (::fstat(fd, &found.st) != 0) return std::nullopt;
  // The kernel's name for what the descriptor holds; the C library's resolution where /proc is
  // missing. Either is kept only when it still names the same file.
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && names(std::string(buf, static_cast<size_t>(n)), found.st)) {
    found.canonical = std::string(buf, static_cast<size_t>(n));
  } else if (auto resolved = canonical(path); resolved && names(*resolved, found.st)) {
    found.canonical = std::move(*resolved);
  }
  return found;
}

Result<HeldFolder> open_folder_of(std::string_view root, const std::string& resolved) {
  auto canonical_root = canonical(std::string(root));
  if (!canonical_root) return Error{"không mở được thư mục làm việc: " + canonical_root.error()};
  const std::vector<std::string> root_parts = components(*canonical_root);
  const std::vector<std::string> parts = components(resolved);
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    return Error{kThroughLink};
  // Below the root, ".." after a folder that does not exist yet is taken back by name, as
  // resolve_within read it.
  std::vector<std::string> below;
  for (size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (below.empty()) return Error{kEscapesViaLink};
      below.pop_back();
    } else {
      below.push_back(parts[i]);
    }
  }

  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{"không mở được thư mục làm việc: " + os_error(errno)};
  fileio::Fd dir(fd);
  for (const auto& name : root_parts) {
    int next = open_step(dir.get(), name);
    if (next < 0) {
      if (errno == ELOOP) return Error{kThroughLink};
      return Error{"không mở được thư mục làm việc: " + os_error(errno)};
    }
    dir = fileio::Fd(next);
  }
  HeldFolder held;
  if (!below.empty()) {
    held.name = below.back();
    below.pop_back();
  }
  for (const auto& name : below) {
    int next = open_step(dir.get(), name);
    if (next < 0 && errno == ENOENT) {
      // mkdirat makes no folder through a link at the name; what is there then is opened below.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return Error{"không tạo được thư mục: " + os_error(errno)};
      next = open_step(dir.get(), name);
    }
    if (next < 0) {
      if (errno == ELOOP) return Error{kThroughLink};
      return Error{"không tạo được thư mục: " + os_error(errno)};
    }
    dir = fileio::Fd(next);
  }
  held.folder = std::move(dir);
  return held;
}

}  // namespace ombrix::pathsafe
