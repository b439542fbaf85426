#pragma once

#include "app.hpp"
#include "fileio.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::relay_ws {

// The arguments of "write_workspace_file".
struct Params {
  std::string relative_path;
  std::string content;
  std::string reason;
};

// Fails with the JSON reader's message.
Result<Params> read_params(std::string_view args);

// The whole tool: writes the content to the relative path inside the workspace folder, asking
// for the folder with a picker when none is set (the picker is the consent). Returns
// {"bytes_written", "created", "path", "workspace"} or the error text. May wait for the picker:
// never call it on the main thread. `confirmed` is what the target was when the user was asked:
// a target that is another file now (or a file where there was none) is not written.
Result<nlohmann::json> run(platform::App& app, std::string_view args,
                           const std::optional<fileio::Identity>& confirmed = std::nullopt);

inline constexpr std::string_view kChangedAfterConsent = "file đã thay đổi sau khi bạn xác nhận; không ghi gì";

}  // namespace ombrix::relay_ws
