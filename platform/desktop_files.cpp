#include "desktop_files.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::platform {
namespace {

std::string home() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : g_get_home_dir();
}

std::string base_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  return home() + "/" + fallback;
}

std::string errno_text(int e) { return std::strerror(e); }

Status write_file_atomically(const std::string& path, const std::string& bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (Status s = make_private_dirs(dir); !s) return s;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error{"cannot write " + tmp + ": " + errno_text(errno)};
    out << bytes;
    out.flush();
    if (!out) return Error{"cannot write " + tmp + ": " + errno_text(errno)};
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Error{"cannot replace " + path + ": " + errno_text(e)};
  }
  return {};
}

}  // namespace

std::string xdg_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
std::string xdg_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

Status make_private_dirs(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return Error{"cannot create " + path + ": " + errno_text(errno)};
  return {};
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string desktop_exec_quote(std::string_view arg) {
  // Reserved characters force quoting; inside quotes ", `, $ and \ take a backslash, and a
  // literal % is written twice (field codes).
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

XdgAutostart::XdgAutostart(std::string app_id, std::string app_name, std::string executable,
                           std::string autostart_dir)
    : app_id_(std::move(app_id)), app_name_(std::move(app_name)), executable_(std::move(executable)),
      dir_(std::move(autostart_dir)) {}

XdgAutostart::XdgAutostart(std::string app_id, std::string app_name)
    : XdgAutostart(std::move(app_id), std::move(app_name), executable_path(), xdg_config_home() + "/autostart") {}

std::string XdgAutostart::entry_path() const { return dir_ + "/" + app_id_ + ".desktop"; }

Result<bool> XdgAutostart::is_enabled() const {
  const std::string path = entry_path();
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return false;
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &err)) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    g_key_file_free(kf);
    return Error{"cannot read " + path + ": " + msg};
  }
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  auto flag = [&](const char* key, bool fallback) {
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(kf, group, key, &e);
    if (e) {
      g_error_free(e);
      return fallback;
    }
    return v != FALSE;
  };
  bool on = !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
  g_key_file_free(kf);
  return on;
}

Status XdgAutostart::enable() const {
  GKeyFile* kf = g_key_file_new();
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  const std::string exec = desktop_exec_quote(executable_) + " --autostart";
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_TYPE, "Application");
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_NAME, app_name_.c_str());
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(kf, group, "X-GNOME-Autostart-enabled", TRUE);
  gsize len = 0;
  char* data = g_key_file_to_data(kf, &len, nullptr);
  std::string bytes(data, len);
  g_free(data);
  g_key_file_free(kf);
  return write_file_atomically(entry_path(), bytes);
}

std::optional<WindowState> WindowStateFile::load(std::string_view label) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json all = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!all.is_object()) return std::nullopt;
  auto it = all.find(std::string(label));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const nlohmann::json& r = *it;
  auto integer = [&](const char* key) -> std::optional<int> {
    auto f = r.find(key);
    if (f == r.end() || !f->is_number_integer()) return std::nullopt;
    auto v = f->get<long long>();
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  auto x = integer("x"), y = integer("y"), w = integer("width"), h = integer("height");
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  WindowState s{*x, *y, *w, *h, false};
  if (auto m = r.find("maximized"); m != r.end() && m->is_boolean()) s.maximized = m->get<bool>();
  return s;
}

Status WindowStateFile::save(std::string_view label, const WindowState& state) const {
  nlohmann::json all = nlohmann::json::object();
  {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      nlohmann::json old = nlohmann::json::parse(ss.str(), nullptr, false);
      if (old.is_object()) all = std::move(old);
    }
  }
  all[std::string(label)] = {{"x", state.x},
                             {"y", state.y},
                             {"width", state.width},
                             {"height", state.height},
                             {"maximized", state.maximized}};
  return write_file_atomically(path_, all.dump(2) + "\n");
}

}  // namespace ombrix::platform
