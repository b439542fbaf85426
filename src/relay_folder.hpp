#pragma once

#include "app.hpp"
#include "fileio.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::relay_folder {

// The arguments of "read_local_folder".
struct Params {
  std::string path;
  std::uint64_t max_files = 0;
  bool include_content = false;
  std::string reason;
};

// Fails with the JSON reader's message (null is accepted for no member).
Result<Params> read_params(std::string_view args);

// Records returned when "max_files" is outside 1..500.
inline constexpr std::uint64_t kDefaultMaxFiles = 50;
// Bytes of each text file put in its record.
inline constexpr std::size_t kContentLimit = 204800;

// Whether a file's extension marks it as text (compared in ASCII lower case).
bool is_text_extension(std::string_view ext);

// The extension of a file name, without the dot: empty for none (".bashrc", "notes").
std::string_view extension(std::string_view name);

// Lists the regular files directly inside `folder` (no links, no recursion), in the order the
// system lists them: {"file_count", "files", "path", "returned", "truncated"}, with the text of
// text files when `include` is set. `shown` is the folder as the record displays it. With
// `confirmed`, only the folder the user confirmed is listed (else kChangedAfterConsent).
Result<nlohmann::json> read_folder(const std::string& folder, const std::string& shown, bool include,
                                   std::uint64_t max, const std::optional<fileio::Identity>& confirmed = std::nullopt);

// When the named folder is not the one the user confirmed.
inline constexpr std::string_view kChangedAfterConsent = "thư mục đã thay đổi sau khi bạn xác nhận; không đọc gì";

// The whole tool: the named folder, or one the user picks (the picker is the consent). May wait
// for the picker: never call it on the main thread. `confirmed` is what the named folder was
// when the user was asked.
Result<nlohmann::json> run(platform::App& app, std::string_view args,
                           const std::optional<fileio::Identity>& confirmed = std::nullopt);

}  // namespace ombrix::relay_folder
