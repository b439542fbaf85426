#pragma once

// The self-updater service: the manifest on the update host, the signed archive, the swap of
// the install folder and the restart. Blocking calls, made on the checking thread.

#include "httpclient.hpp"
#include "minisign.hpp"
#include "semver.hpp"
#include "update_archive.hpp"
#include "updater.hpp"
#include "updater_restart.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ombrix::selfupdate {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Limits {
  std::chrono::milliseconds manifest_time{30000};
  std::size_t manifest_bytes = 64 * 1024;
  std::uint64_t archive_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds connect_time{30000};
  // The download fails when it moves less than this many bytes a second for `stall_time`.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  update_archive::Limits unpacked;
};

struct Config {
  std::string endpoint;  // https URL of the manifest
  minisign::PublicKey key;
  SemVer current;
  std::string install_dir;
  std::shared_ptr<platform::UpdaterRestart> restart;
  Limits limits;
};

// Reads the "updater" section ("endpoints": one https URL; "pubkey": the Base64 public-key file)
// and finds the install folder of the program at `executable`.
Result<Config> configure(const nlohmann::json* section, SemVer current, const std::string& executable,
                         std::shared_ptr<platform::UpdaterRestart> restart);

// The offer a manifest makes against the running version: nothing when it offers no newer
// version; an error when it cannot be read or its entry for this platform is unusable.
Result<std::optional<updater::Offer>> read_manifest(std::string_view body, const SemVer& current);

class Updater : public updater::Service {
 public:
  // Builds the updater; the first one built in a process clears what earlier updates left
  // beside the install folder.
  static Result<std::shared_ptr<Updater>> build(Config config);

  Result<std::optional<updater::Offer>> check() override;
  Status download_and_install(const updater::Offer& offer) override;
  Status restart() override;

 private:
  explicit Updater(Config config, httpclient::Client manifest, httpclient::Client download)
      : config_(std::move(config)), manifest_(std::move(manifest)), download_(std::move(download)) {}
  Config config_;
  httpclient::Client manifest_;
  httpclient::Client download_;
};

// The builder the shell installs: the section and version of the application's configuration,
// the program as it was found at start-up (an update renames the folder the running program
// came from, so it is never looked up again) and the restart service installed by then.
updater::Builder builder_for(nlohmann::json section, SemVer current, Result<std::string> executable);

}  // namespace ombrix::selfupdate
