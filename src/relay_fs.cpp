#include "relay_fs.hpp"

#include "fileio.hpp"
#include "text.hpp"
#include "tool_args.hpp"

#include <fmt/format.h>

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
  auto written = fileio::replace_file(path, content);
  if (!written) return Error{fmt::format("không ghi được file: {}", written.error())};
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
