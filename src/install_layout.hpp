#pragma once

#include "install_names.hpp"
#include "result.hpp"

#include <string>
#include <string_view>

namespace ombrix::install_layout {

// The install folder of the program at `executable` (a resolved path, as /proc/self/exe gives
// it); an error when it is no such folder: no marker, or no write access to it or its parent.
Result<std::string> find(const std::string& executable);
// The folder of the running program, resolved.
Result<std::string> running_executable();

// Names beside the install folder that belong to an update in progress or a finished swap:
// ".<folder name>.update-XXXXXX".
std::string work_prefix(const std::string& install_dir);

// Removes every download, unpacking folder and replaced folder that an earlier update left
// beside the install folder. Failures are logged and skipped.
void remove_stale(const std::string& install_dir);

// A new, empty file beside the install folder (so on its file system), opened for writing.
struct TempFile {
  std::string path;
  int fd = -1;
};
Result<TempFile> create_download_file(const std::string& install_dir);
// A new, empty folder beside the install folder.
Result<std::string> create_staging_dir(const std::string& install_dir);

// The unpacked folder must hold the program as a regular executable file.
Status check_program(const std::string& staging);
// Writes the marker into the new folder when the archive did not bring it.
Status ensure_marker(const std::string& staging);
// Carries a `cua-driver` that the user placed beside the old program into the new folder
// (unless the new folder has one): a hard link, a copy where linking fails, the link itself
// when it is a symbolic link.
Status carry_over_driver(const std::string& install_dir, const std::string& staging);
// Exchanges the two folders atomically: afterwards `install_dir` holds the new program and
// `staging` the old one. Both stay whole whatever happens.
Status swap(const std::string& install_dir, const std::string& staging);

// Removes a folder and everything in it without following links; errors are ignored.
void remove_tree(const std::string& path);

}  // namespace ombrix::install_layout
