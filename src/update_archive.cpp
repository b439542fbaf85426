#include "update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrix::update_archive {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The path's components with "." and empty ones dropped; nothing when it is absolute or holds
// "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// True when a link at `parts` (its own name last) pointing at `target` resolves inside the
// folder, read lexically: absolute targets never do, ".." may only lead the target and may not
// climb above the top.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(parts.size()) - 1;  // folders above the link's own name
  bool named = false;
  while (!target.empty()) {
    size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // A ".." after a name climbs from wherever that name leads, which may be another link
      // ("d" -> "..", then "d/.." is the folder's parent): only leading ones are counted.
      if (named || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Opens (creating when asked) the folders of `parts` below `root`, never following a link.
Result<Fd> open_parent(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return Error{errno_text("cannot open the unpacking folder")};
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    if (create && ::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST)
      return Error{errno_text("cannot create folder " + parts[i])};
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Error{errno_text("cannot enter " + parts[i])};
    dir = std::move(next);
  }
  return dir;
}

mode_t masked(mode_t mode) { return mode & 0755; }

// The reader's last error; libarchive may have none to give.
std::string error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

}  // namespace

Status unpack(const std::string& archive_path, const std::string& dest, const Limits& limits) {
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return Error{errno_text("cannot open " + dest)};

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Error{"cannot create an archive reader"};
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Error{std::string("not a gzip-compressed tar: ") + error_text(a.get())};

  size_t entries = 0;
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Error{std::string("broken archive: ") + error_text(a.get())};
    if (++entries > limits.max_entries) return Error{"the archive holds too many entries"};

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = components(name);
    if (!parts) return Error{"refused path in the archive: " + name};
    if (archive_entry_hardlink(entry)) return Error{"hard links are not accepted: " + name};
    const mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // the top folder itself
      return Error{"refused path in the archive: " + name};
    }

    const bool is_dir = type == AE_IFDIR;
    auto parent = open_parent(root.get(), *parts, parts->size() - 1, true);
    if (!parent) return Error{parent.error()};
    const std::string& leaf = parts->back();
    const mode_t mode = masked(archive_entry_perm(entry));

    if (is_dir) {
      if (::mkdirat(parent->get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
        return Error{errno_text("cannot create folder " + name)};
      Fd d(::openat(parent->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (d.get() < 0) return Error{errno_text("cannot enter " + name)};
      // Kept writable for the owner so that the folder's entries can be written and removed.
      if (::fchmod(d.get(), mode | 0700) != 0) return Error{errno_text("cannot set the mode of " + name)};
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) return Error{"link leaves the folder: " + name};
      if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) return Error{errno_text("cannot create link " + name)};
    } else if (type == AE_IFREG) {
      if (archive_entry_size_is_set(entry)) {
        auto size = archive_entry_size(entry);
        if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_total_bytes - total)
          return Error{"the archive is too large when unpacked"};
      }
      Fd f(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (f.get() < 0) return Error{errno_text("cannot create " + name)};
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n < 0) return Error{std::string("broken archive: ") + error_text(a.get())};
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limits.max_total_bytes) return Error{"the archive is too large when unpacked"};
        const char* p = buf.data();
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
          ssize_t w = ::write(f.get(), p, left);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return Error{errno_text("cannot write " + name)};
          p += w;
          left -= static_cast<size_t>(w);
        }
      }
      if (::fchmod(f.get(), mode) != 0) return Error{errno_text("cannot set the mode of " + name)};
      if (::fsync(f.get()) != 0) return Error{errno_text("cannot write " + name)};
    } else {
      return Error{"only folders, files and links are accepted: " + name};
    }
  }
  if (::fsync(root.get()) != 0) return Error{errno_text("cannot write " + dest)};
  return {};
}

}  // namespace ombrix::update_archive
