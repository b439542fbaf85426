#pragma once

#include "result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config). A relative value
// is ignored, as the base-directory rules say.
std::string xdg_data_home();
std::string xdg_config_home();
// Creates the folder and its parents (new folders 0700); fails with the system's reason.
Status make_private_dirs(const std::string& path);
// The running executable's absolute path.
std::string executable_path();

// Start at login through an XDG autostart entry "<autostart dir>/<app id>.desktop" whose
// command line is the executable followed by "--autostart".
class XdgAutostart {
 public:
  XdgAutostart(std::string app_id, std::string app_name, std::string executable, std::string autostart_dir);
  // Default: the running executable and $XDG_CONFIG_HOME/autostart.
  XdgAutostart(std::string app_id, std::string app_name);

  // On when the entry exists and is neither hidden nor disabled; an unreadable entry is an error.
  Result<bool> is_enabled() const;
  // Writes (or replaces) the entry.
  Status enable() const;
  std::string entry_path() const;

 private:
  std::string app_id_;
  std::string app_name_;
  std::string executable_;
  std::string dir_;
};

// Quotes one argument for the Exec key of a desktop entry.
std::string desktop_exec_quote(std::string_view arg);

// Size, position and maximised state per window label, in one JSON file.
struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

class WindowStateFile {
 public:
  explicit WindowStateFile(std::string path) : path_(std::move(path)) {}
  // Nothing when the file, the label or a usable record is missing.
  std::optional<WindowState> load(std::string_view label) const;
  // Keeps the other labels' records; written through a temporary file and a rename.
  Status save(std::string_view label, const WindowState& state) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ombrix::platform
