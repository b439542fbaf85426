#pragma once

#include "app.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::relay_fs {

// The arguments of "write_local_file".
struct Params {
  std::string content;
  std::string suggested_name;
  std::string reason;
};

// Fails with the JSON reader's message.
Result<Params> read_params(std::string_view args);

// Largest content either file tool writes (20 MiB; exactly this size is written).
inline constexpr std::uint64_t kMaxContentBytes = 20971520;

// "nội dung quá lớn (...)" when the content is over the limit.
std::optional<std::string> content_too_large(std::string_view content);

// Writes `content` to `path` replacing the whole file; "không ghi được file: ..." on failure,
// with the old file left as it was. A link at the path's last name is refused, not followed (one
// may have been put there while the save panel was open), and one put there during the write is
// replaced, not written through.
Status write_file(const std::string& path, std::string_view content);

// Why a link at the chosen name is not written through.
inline constexpr std::string_view kLinkRefused =
    "tên đã chọn là một liên kết (symlink) — không ghi qua liên kết để an toàn";

// The whole tool: the user places the file in a save panel (the panel is the consent), then the
// content is written there. Returns {"bytes_written", "path"} or the error text. Waits for the
// panel: never call it on the main thread.
Result<nlohmann::json> run(platform::App& app, std::string_view args);

}  // namespace ombrix::relay_fs
