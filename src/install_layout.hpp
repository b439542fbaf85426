#pragma once

// The install folder and the work of an update beside it.
//
// Locks: every running program holds a shared flock on the folder it runs from, for its whole
// life (hold_running_folder); an update holds an exclusive one on its download and unpacking
// folder while it works on them. The clean-up of what earlier updates left takes each exclusively
// without waiting and skips what it cannot take, so it never removes what another copy of the
// program runs from or is still working on. The held folder is a leaked static.

#include "install_names.hpp"
#include "result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::install_layout {

// The install folder of the program at `executable` (a resolved path, as /proc/self/exe gives
// it); an error when it is no such folder: no marker, or no write access to it or its parent.
Result<std::string> find(const std::string& executable);
// The folder of the running program, resolved.
Result<std::string> running_executable();

// Takes a shared lock on the folder of `executable` for the rest of the process's life and
// remembers that folder as the one the program runs from. Once per process; later calls change
// nothing.
Status hold_running_folder(const std::string& executable);
// The folder the program's companions (driver, bridge) are looked up in: the folder that
// hold_running_folder remembered, else the folder of the running executable as the system gives
// it now (never a removed one). Nothing when neither is known.
std::optional<std::string> program_folder();

// Names beside the install folder that belong to an update in progress or a finished swap:
// ".<folder name>.update-XXXXXX".
std::string work_prefix(const std::string& install_dir);

// Removes every download, unpacking folder and replaced folder that an earlier update left
// beside the install folder, except those locked by a running program or an update at work.
// Failures are logged and skipped.
void remove_stale(const std::string& install_dir);

// A new, empty file beside the install folder (so on its file system), opened for writing and
// locked exclusively through `fd` until it is closed.
struct TempFile {
  std::string path;
  int fd = -1;
};
Result<TempFile> create_download_file(const std::string& install_dir);
// A new, empty folder beside the install folder, locked exclusively through `lock` until that
// descriptor is closed.
struct StagingDir {
  std::string path;
  int lock = -1;
};
Result<StagingDir> create_staging_dir(const std::string& install_dir);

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
