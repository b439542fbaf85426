#include "workspace.hpp"

#include "grants.hpp"
#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "pathsafe.hpp"
#include "text.hpp"
#include "user_dirs.hpp"

#include <chrono>
#include <filesystem>

namespace ombrix::workspace {

std::optional<std::string> get() {
  auto read = platform::keychain()->get(build::keychain_service, kKeychainItem);
  if (!read) {
    log("workspace", "keyring get: {}", read.error());
    return std::nullopt;
  }
  if (!*read || text::trim(**read).empty()) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> set(std::string_view base) {
  std::string dir(base);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += kFolderName;

  std::error_code ec;
  if (dir.find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) {
    log("workspace", "create {}: {}", text::lossy_utf8(dir), ec.message());
    return std::nullopt;
  }
  const std::string path = pathsafe::canonical_existing(dir).value_or(dir);
  const std::string shown = text::lossy_utf8(path);
  if (!grants::root_is_safe(shown)) {
    log("workspace", "refusing unsafe workspace root {}", shown);
    return std::nullopt;
  }

  const auto previous = get();
  auto stored = platform::keychain()->set(build::keychain_service, kKeychainItem, shown);
  if (!stored) {
    log("workspace", "keyring set: {}", stored.error());
    return std::nullopt;
  }
  if (previous && *previous != shown) grants::forget_under(*previous);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  grants::remember(grants::StoredGrant{
      .tool = "*",
      .root = shown,
      .max_sensitivity = grants::Sensitivity::Write,
      .command = std::nullopt,
      .label = kGrantLabel,
      .created_at = std::max<std::int64_t>(0, now.count()),
      .expires_at = std::nullopt,
  });
  return path;
}

Result<std::string> default_base() {
  if (auto documents = platform::documents_dir()) return documents;
  return platform::home_dir();
}

void ensure_default(const DefaultSeed& seed) {
  if (get()) return;
  auto base = seed.base_dir();
  if (!base) {
    log("workspace", "no default base dir, leaving unset: {}", base.error());
    return;
  }
  auto made = set(*base);
  if (!made) {
    log("workspace", "default seed failed for {}", text::lossy_utf8(*base));
    return;
  }
  const std::string shown = text::lossy_utf8(*made);
  log("workspace", "seeded default at {}", shown);
  (void)seed.notify(kGrantLabel, fmt::format("Đã tạo tại {}. Trợ lý có thể đọc và tạo file trong thư mục này. "
                                             "Bạn có thể đổi trong menu khay hệ thống.",
                                             shown));
}

void ensure_default(platform::App& app) {
  ensure_default(DefaultSeed{default_base, [&app](std::string_view title, std::string_view body) {
                               return app.notify(title, body);
                             }});
}

}  // namespace ombrix::workspace
