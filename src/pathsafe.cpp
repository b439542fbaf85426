#include "pathsafe.hpp"

#include "ombrix_relay_core/capability.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace ombrix::pathsafe {
namespace {

namespace capability = ombrix_relay_core::capability;

constexpr const char* kAbsolute = "đường dẫn phải là tương đối (không phải tuyệt đối)";
constexpr const char* kEscapes = "đường dẫn thoát ra ngoài thư mục làm việc";
constexpr const char* kEscapesViaLink = "đường dẫn (qua liên kết) thoát ra ngoài thư mục làm việc";
constexpr const char* kThroughLink = "đường dẫn đi qua một liên kết (symlink) — từ chối để an toàn";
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

}  // namespace ombrix::pathsafe
