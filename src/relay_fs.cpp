#include "relay_fs.hpp"

#include "fileio.hpp"
#include "text.hpp"
#include "tool_args.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

namespace ombrix::relay_fs {

Result<Params> read_params(std::string_view args) {
  auto record = tool_args::Record::parse(args, "struct Params");
  if (!record) return Error{record.error()};
  Params params;
  for (auto [key, field] : {std::pair{"content", &params.content}, std::pair{"suggested_name", &params.suggested_name},
                            std::pair{"reason", &params.reason}}) {
    auto value = record->string(key);
    if (!value) return Error{value.error()};
    *field = std::move(*value);
  }
  return params;
}

std::optional<std::string> content_too_large(std::string_view content) {
  if (content.size() <= kMaxContentBytes) return std::nullopt;
  return fmt::format("nội dung quá lớn ({} MB, tối đa {} MB)", content.size() / 1048576, kMaxContentBytes / 1048576);
}

Status write_file(const std::string& path, std::string_view content) {
  auto fail = [](std::string_view why) -> Status { return Error{fmt::format("không ghi được file: {}", why)}; };
  if (path.empty() || path.find('\0') != std::string::npos) return fail(os_error(path.empty() ? ENOENT : EINVAL));
  // The folder is where the user went in the panel (links there are theirs to follow); the name
  // itself is looked at and replaced inside that folder's descriptor, never through a link.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return fail(os_error(EISDIR));
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  fileio::Fd folder(fd);
  auto entry = fileio::entry_at(folder.get(), name);
  if (!entry) return fail(entry.error());
  if (*entry && S_ISLNK((*entry)->st_mode)) return fail(kLinkRefused);
  if (auto written = fileio::replace_at(folder.get(), name, content, *entry ? &**entry : nullptr); !written)
    return fail(written.error());
  return {};
}

Result<nlohmann::json> run(platform::App& app, std::string_view args) {
  auto params = read_params(args);
  if (!params) return Error{fmt::format("tham số không hợp lệ: {}", params.error())};
  if (auto refused = content_too_large(params->content)) return Error{*refused};

  platform::SaveFileDialog panel;
  panel.title = text::trim(params->reason).empty() ? std::string("Chọn nơi lưu file") : params->reason;
  if (!text::trim(params->suggested_name).empty()) panel.file_name = params->suggested_name;
  auto chosen = app.save_file_blocking(std::move(panel));
  if (!chosen) return Error{"người dùng đã hủy lưu file"};

  if (auto written = write_file(*chosen, params->content); !written) return Error{written.error()};
  nlohmann::json output = nlohmann::json::object();
  output["bytes_written"] = params->content.size();
  // The chooser gives raw bytes; the record holds text.
  output["path"] = text::lossy_utf8(*chosen);
  return output;
}

}  // namespace ombrix::relay_fs
