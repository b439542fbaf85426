#include "relay_ws.hpp"

#include "pathsafe.hpp"
#include "relay_fs.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "workspace.hpp"

#include <sys/stat.h>

#include <fmt/format.h>


namespace ombrix::relay_ws {

Result<Params> read_params(std::string_view args) {
  auto record = tool_args::Record::parse(args, "struct Params");
  if (!record) return Error{record.error()};
  Params params;
  for (auto [key, field] : {std::pair{"relative_path", &params.relative_path}, std::pair{"content", &params.content},
                            std::pair{"reason", &params.reason}}) {
    auto value = record->string(key);
    if (!value) return Error{value.error()};
    *field = std::move(*value);
  }
  return params;
}

Result<nlohmann::json> run(platform::App& app, std::string_view args, const std::optional<fileio::Identity>& confirmed) {
  auto params = read_params(args);
  if (!params) return Error{fmt::format("tham số không hợp lệ: {}", params.error())};
  const std::string relative(text::trim(params->relative_path));
  if (relative.empty()) return Error{"thiếu relative_path"};
  if (auto refused = relay_fs::content_too_large(params->content)) return Error{*refused};

  auto folder = workspace::get();
  bool just_picked = false;
  if (!folder) {
    std::string title =
        text::trim(params->reason).empty() ? std::string("Chọn thư mục làm việc cho trợ lý") : params->reason;
    auto picked = app.pick_folder_blocking(std::move(title));
    if (!picked) return Error{"người dùng đã hủy chọn thư mục làm việc"};
    folder = workspace::set(*picked);
    if (!folder) return Error{"không đặt được thư mục làm việc"};
    just_picked = true;
  }

  auto target = pathsafe::resolve_within(*folder, relative);
  if (!target) return Error{target.error()};

  // From here on the file is reached by descriptor only: its folder is opened (and made) without
  // following a link, and the entry in it is looked at, written and renamed there.
  auto held = pathsafe::open_folder_of(*folder, *target);
  if (!held) return Error{held.error()};
  if (held->name.empty()) return Error{fmt::format("không ghi được file: {}", os_error(EISDIR))};
  auto entry = fileio::entry_at(held->folder.get(), held->name);
  if (!entry) return Error{fmt::format("không ghi được file: {}", entry.error())};
  if (*entry && S_ISLNK((*entry)->st_mode)) return Error{pathsafe::kThroughLink};
  const bool existed = entry->has_value();
  if (confirmed && !just_picked &&
      (confirmed->exists != existed || (existed && !confirmed->same_as(**entry))))
    return Error{std::string(kChangedAfterConsent)};
  if (existed && just_picked)
    return Error{"Đã đặt thư mục làm việc. Hãy yêu cầu lại thao tác ghi để xác nhận ghi đè file đã có."};

  if (auto written = fileio::replace_at(held->folder.get(), held->name, params->content, existed ? &**entry : nullptr);
      !written)
    return Error{fmt::format("không ghi được file: {}", written.error())};

  nlohmann::json output = nlohmann::json::object();
  output["bytes_written"] = params->content.size();
  output["created"] = !existed;
  output["path"] = text::lossy_utf8(*target);
  output["workspace"] = text::lossy_utf8(*folder);
  return output;
}

}  // namespace ombrix::relay_ws
