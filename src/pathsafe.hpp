#pragma once

#include "fileio.hpp"
#include "result.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::pathsafe {

// Resolves `rel` (trimmed of white space) inside the folder `root`, following the file system
// for the part that exists. Refuses absolute paths, escapes through "..", escapes through
// symbolic links and any path that passes through a symbolic link below the root; the error is
// the Vietnamese text the user sees. The result is an absolute path (bytes, not necessarily
// UTF-8); the part that does not exist yet is kept as written.
Result<std::string> resolve_within(std::string_view root, std::string_view rel);

// The canonical form of an existing path (absolute, links resolved, no "." or ".."), or nothing.
std::optional<std::string> canonical_existing(std::string_view path);

// What a path led to when it was looked up once: its canonical form and the file's metadata come
// from that one lookup (the descriptor it opened), so they cannot name two different files.
struct Located {
  std::optional<std::string> canonical;  // nothing when it cannot be told for that file
  struct stat st {};
  fileio::Fd fd;  // O_PATH: holds the file, so its identity cannot pass to another meanwhile
};
// Nothing when the path leads to nothing that can be opened.
std::optional<Located> locate(std::string_view path);

// A folder held open, and the last name of a path inside it.
struct HeldFolder {
  fileio::Fd folder;
  std::string name;  // empty when the path is the folder itself
};
// Opens the folder that holds `resolved` (what resolve_within gave for `root`) by descriptor,
// following no link on the way: one component at a time from "/", each opened with openat2 and
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS (O_NOFOLLOW where the system has no openat2). Folders
// missing below the root are made on the way (0777 before the process's mask). Errors are the
// user's texts: the link refusal, "không mở được thư mục làm việc: ..." for the root and
// "không tạo được thư mục: ..." below it.
Result<HeldFolder> open_folder_of(std::string_view root, const std::string& resolved);

// The refusal of a path that passes through a symbolic link.
inline constexpr const char* kThroughLink = "đường dẫn đi qua một liên kết (symlink) — từ chối để an toàn";

}  // namespace ombrix::pathsafe
