#include "selfupdate.hpp"

#include "install_layout.hpp"
#include "url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ombrix::selfupdate {
namespace {

Result<std::string> https_url(std::string_view text, std::string_view what) {
  auto url = Url::parse(text);
  // "https:/x" parses without a host; nothing could be downloaded from it.
  if (!url || url->scheme != "https" || url->host.empty()) return Error{std::string(what) + " is not an https URL"};
  return url->serialized;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::string("cannot write the download: ") + std::strerror(errno)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<Config> configure(const nlohmann::json* section, SemVer current, const std::string& executable,
                         std::shared_ptr<platform::UpdaterRestart> restart) {
  if (!section || !section->is_object()) return Error{"the configuration has no updater section"};
  auto endpoints = section->find("endpoints");
  if (endpoints == section->end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !(*endpoints)[0].is_string())
    return Error{"the updater section needs one endpoint"};
  auto endpoint = https_url((*endpoints)[0].get<std::string>(), "the update endpoint");
  if (!endpoint) return Error{endpoint.error()};
  auto pubkey = section->find("pubkey");
  if (pubkey == section->end() || !pubkey->is_string()) return Error{"the updater section has no public key"};
  auto key = minisign::parse_public_key_base64(pubkey->get<std::string>());
  if (!key) return Error{"invalid updater public key: " + key.error()};
  auto dir = install_layout::find(executable);
  if (!dir) return Error{dir.error()};
  Config c;
  c.endpoint = *endpoint;
  c.key = *key;
  c.current = std::move(current);
  c.install_dir = *dir;
  c.restart = std::move(restart);
  return c;
}

Result<std::optional<updater::Offer>> read_manifest(std::string_view body, const SemVer& current) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"the manifest is not a JSON object"};
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string()) return Error{"the manifest has no version"};
  auto version = SemVer::parse(version_it->get<std::string>());
  if (!version) return Error{"the manifest's version is not a semantic version"};
  if (!(*version > current)) return std::optional<updater::Offer>{};
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Error{"the manifest has no platforms"};
  auto entry = platforms->find(kPlatformKey);
  if (entry == platforms->end() || !entry->is_object())
    return Error{"the manifest offers nothing for " + std::string(kPlatformKey)};
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return Error{"the manifest's entry needs a url and a signature"};
  auto archive = https_url(url->get<std::string>(), "the archive URL");
  if (!archive) return Error{archive.error()};
  updater::Offer offer;
  offer.version = version->to_string();
  offer.current_version = current.to_string();
  offer.url = *archive;
  offer.signature = signature->get<std::string>();
  return std::optional<updater::Offer>(std::move(offer));
}

Result<std::shared_ptr<Updater>> Updater::build(Config config) {
  auto manifest = httpclient::Client::build(httpclient::Limits{.total = config.limits.manifest_time,
                                                               .connect = config.limits.connect_time,
                                                               .max_body = config.limits.manifest_bytes});
  if (!manifest) return Error{manifest.error()};
  auto download = httpclient::Client::build(httpclient::Limits{.connect = config.limits.connect_time,
                                                               .max_body = 64 * 1024,
                                                               .low_speed_bytes = config.limits.stall_bytes_per_second,
                                                               .low_speed_time = config.limits.stall_time});
  if (!download) return Error{download.error()};
  static std::once_flag cleaned;
  std::call_once(cleaned, [&] { install_layout::remove_stale(config.install_dir); });
  return std::shared_ptr<Updater>(new Updater(std::move(config), std::move(*manifest), std::move(*download)));
}

Result<std::optional<updater::Offer>> Updater::check() {
  auto reply = manifest_.send(httpclient::Request{.url = config_.endpoint});
  if (!reply) return Error{reply.error()};
  if (!reply->success()) return Error{"the update host answered " + reply->status_text()};
  return read_manifest(reply->body, config_.current);
}

Status Updater::download_and_install(const updater::Offer& offer) {
  auto url = https_url(offer.url, "the archive URL");
  if (!url) return Error{url.error()};
  auto file = install_layout::create_download_file(config_.install_dir);
  if (!file) return Error{file.error()};
  std::string staging;
  int staging_lock = -1;
  auto cleanup = [&] {
    if (file->fd >= 0) ::close(file->fd);
    file->fd = -1;
    ::unlink(file->path.c_str());
    if (!staging.empty()) install_layout::remove_tree(staging);
    if (staging_lock >= 0) ::close(staging_lock);
    staging_lock = -1;
  };

  std::uint64_t received = 0;
  bool too_large = false;
  Status write_status;
  httpclient::Request request{.url = *url};
  request.on_data = [&](std::string_view piece) {
    received += piece.size();
    if (received > config_.limits.archive_bytes) {
      too_large = true;
      return false;
    }
    write_status = write_all(file->fd, piece);
    return static_cast<bool>(write_status);
  };
  auto reply = download_.send(request);
  Status result;
  if (too_large)
    result = Error{fmt::format("the archive is larger than {} bytes", config_.limits.archive_bytes)};
  else if (!write_status)
    result = write_status;
  else if (!reply)
    result = Error{"download failed: " + reply.error()};
  else if (!reply->success())
    result = Error{"the archive host answered " + reply->status_text()};
  else if (::fsync(file->fd) != 0 || ::lseek(file->fd, 0, SEEK_SET) != 0)
    result = Error{std::string("cannot write the download: ") + std::strerror(errno)};
  if (!result) {
    cleanup();
    return result;
  }

  // Nothing is unpacked before the whole file has been checked against the signature.
  auto hash = minisign::hash_fd(file->fd);
  if (!hash) {
    cleanup();
    return Error{hash.error()};
  }
  if (Status verified = minisign::verify_hash(config_.key, offer.signature, *hash); !verified) {
    cleanup();
    return Error{"signature check failed: " + verified.error()};
  }

  auto dir = install_layout::create_staging_dir(config_.install_dir);
  if (!dir) {
    cleanup();
    return Error{dir.error()};
  }
  staging = dir->path;
  staging_lock = dir->lock;
  Status steps = update_archive::unpack(file->path, staging, config_.limits.unpacked);
  if (steps) steps = install_layout::check_program(staging);
  if (steps) steps = install_layout::ensure_marker(staging);
  if (steps) steps = install_layout::carry_over_driver(config_.install_dir, staging);
  if (steps) steps = install_layout::swap(config_.install_dir, staging);
  if (!steps) {
    cleanup();
    return steps;
  }
  // `staging` now holds the replaced folder; the running program may still need it until it
  // ends, so it is removed at the next start.
  staging.clear();
  cleanup();
  return {};
}

Status Updater::restart() {
  if (!config_.restart) return Error{"no restart service"};
  return config_.restart->restart(config_.install_dir + "/" + std::string(install_layout::kProgram));
}

updater::Builder builder_for(nlohmann::json section, SemVer current, Result<std::string> executable) {
  return [section = std::move(section), current = std::move(current),
          exe = std::move(executable)]() -> Result<std::shared_ptr<updater::Service>> {
    if (!exe) return Error{exe.error()};
    auto config = configure(&section, current, *exe, platform::updater_restart());
    if (!config) return Error{config.error()};
    auto built = Updater::build(std::move(*config));
    if (!built) return Error{built.error()};
    return std::shared_ptr<updater::Service>(std::move(*built));
  };
}

}  // namespace ombrix::selfupdate
