#include "relay_folder.hpp"

#include "fileio.hpp"
#include "text.hpp"
#include "tool_args.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

namespace ombrix::relay_folder {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The text of a file opened by name inside the listed folder. The name was a regular file when
// it was listed; it may have been swapped since, so the open follows no link and cannot block,
// and only a descriptor of a regular file is read.
void add_content(int dirfd, const std::string& name, nlohmann::json& record) {
  auto opened = fileio::open_for_reading(dirfd, name, false);
  if (!opened) {
    record["read_error"] = opened.error();
    return;
  }
  if (!S_ISREG(opened->st.st_mode)) {
    record["read_error"] = os_error(S_ISDIR(opened->st.st_mode) ? EISDIR : EINVAL);
    return;
  }
  auto bytes = fileio::read_up_to(opened->fd.get(), kContentLimit + 1,
                                  static_cast<std::size_t>(opened->st.st_size) + 1);
  if (!bytes) {
    record["read_error"] = bytes.error();
    return;
  }
  const bool truncated = bytes->size() > kContentLimit;
  if (truncated) bytes->resize(kContentLimit);
  record["content"] = text::lossy_utf8(*bytes);
  if (truncated) record["content_truncated"] = true;
}

}  // namespace

Result<Params> read_params(std::string_view args) {
  auto record = tool_args::Record::parse(args, "struct Params");
  if (!record) return Error{record.error()};
  Params params;
  auto path = record->string("path");
  if (!path) return Error{path.error()};
  auto max = record->u64("max_files");
  if (!max) return Error{max.error()};
  auto include = record->boolean("include_content");
  if (!include) return Error{include.error()};
  auto reason = record->string("reason");
  if (!reason) return Error{reason.error()};
  return Params{std::move(*path), *max, *include, std::move(*reason)};
}

bool is_text_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 16> kText = {"md",  "txt", "csv", "tsv",  "log",  "yml",  "xml",  "htm",
                                                            "rtf", "ini", "json", "yaml", "html", "conf", "toml", "markdown"};
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto t : kText)
    if (lower == t) return true;
  return false;
}

std::string_view extension(std::string_view name) {
  if (name == "..") return {};
  auto dot = name.rfind('.');
  // A name that only starts with a dot (".bashrc") has none.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Result<nlohmann::json> read_folder(const std::string& folder, const std::string& shown, bool include,
                                   std::uint64_t max, const std::optional<fileio::Identity>& confirmed) {
  if (folder.find('\0') != std::string::npos) return Error{fmt::format("không đọc được thư mục: {}", os_error(EINVAL))};
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{fmt::format("không đọc được thư mục: {}", os_error(errno))};
  if (confirmed) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !confirmed->same_as(opened)) {
      ::close(fd);
      return Error{std::string(kChangedAfterConsent)};
    }
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return Error{fmt::format("không đọc được thư mục: {}", os_error(err))};
  }
  const int dirfd = ::dirfd(dir.get());

  nlohmann::json files = nlohmann::json::array();
  std::uint64_t count = 0;
  bool truncated = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    // An entry that cannot be read ends the listing quietly, as the end of the folder does.
    if (!entry) break;
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_LNK) continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++count;
    if (files.size() >= max) {
      truncated = true;
      continue;
    }
    const bool utf8 = text::is_valid_utf8(name);
    const std::string_view ext = utf8 ? extension(name) : std::string_view();
    nlohmann::json record = nlohmann::json::object();
    record["ext"] = std::string(ext);
    record["name"] = utf8 ? name : std::string();
    record["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    if (include) {
      if (is_text_extension(ext))
        add_content(dirfd, name, record);
      else
        record["content_skipped"] = "binary_or_unsupported";
    }
    files.push_back(std::move(record));
  }

  nlohmann::json output = nlohmann::json::object();
  output["file_count"] = count;
  output["returned"] = files.size();
  output["files"] = std::move(files);
  output["path"] = shown;
  output["truncated"] = truncated;
  return output;
}

Result<nlohmann::json> run(platform::App& app, std::string_view args, const std::optional<fileio::Identity>& confirmed) {
  auto params = read_params(args);
  if (!params) return Error{fmt::format("tham số không hợp lệ: {}", params.error())};
  const std::uint64_t max = params->max_files >= 1 && params->max_files <= 500 ? params->max_files : kDefaultMaxFiles;
  const std::string path(text::trim(params->path));
  if (!path.empty()) {
    struct stat st {};
    const int err = path.find('\0') != std::string::npos ? EINVAL : (::stat(path.c_str(), &st) == 0 ? 0 : errno);
    if (err != 0) return Error{fmt::format("không mở được thư mục \"{}\": {}", path, os_error(err))};
    if (confirmed && !confirmed->exists) return Error{std::string(kChangedAfterConsent)};
    if (!S_ISDIR(st.st_mode)) return Error{"đường dẫn không phải là thư mục"};
    return read_folder(path, path, params->include_content, max, confirmed);
  }
  std::string title = text::trim(params->reason).empty() ? std::string("Chọn thư mục để trợ lý đọc") : params->reason;
  auto picked = app.pick_folder_blocking(std::move(title));
  if (!picked) return Error{"người dùng đã hủy chọn thư mục"};
  // The chooser gives raw bytes; the record holds text.
  return read_folder(*picked, text::lossy_utf8(*picked), params->include_content, max);
}

}  // namespace ombrix::relay_folder
