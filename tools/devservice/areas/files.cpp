// Uploads into the assistant's workspace (start, chunks in order, finish), kept in memory and
// listed on the dashboard with their SHA-256, and the panel that asks the desktop's file tools
// to read a folder, write a file and send one.
#include "devservice.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ombrix::devservice {
namespace {

constexpr std::uint64_t kDefaultChunk = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxUpload = 100 * 1024 * 1024;
// Finished uploads whose bytes stay in memory; older ones keep only their record.
constexpr std::size_t kKeptFiles = 8;

struct Upload {
  std::string id;
  std::string device;
  std::string path;
  std::uint64_t total = 0;
  std::uint64_t chunk = 0;
  std::uint64_t next_index = 0;
  std::string bytes;
  crypto_hash_sha256_state digest;  // of the bytes received so far
  std::string state = "receiving";  // receiving, complete
  std::string sha256;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;

  std::uint64_t chunks() const { return (total + chunk - 1) / chunk; }
  nlohmann::json record() const {
    return {{"id", id},          {"device_id", device},        {"path", path},
            {"total_size", total}, {"received", bytes.size()},  {"chunk_size", chunk},
            {"chunks", chunks()},  {"chunks_received", next_index}, {"state", state},
            {"sha256", sha256},  {"started_at", started_at},  {"finished_at", finished_at}};
  }
};

struct Files {
  std::mutex mutex;
  std::uint64_t chunk_size = kDefaultChunk;
  std::uint64_t next_id = 1;
  std::vector<std::shared_ptr<Upload>> uploads;  // oldest first

  std::shared_ptr<Upload> find(const std::string& id) {
    for (auto& u : uploads)
      if (u->id == id) return u;
    return nullptr;
  }
  // Drops the bytes of all but the newest finished uploads.
  void trim() {
    std::size_t kept = 0;
    for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
      if ((*it)->state != "complete") continue;
      if (++kept > kKeptFiles) std::string().swap((*it)->bytes);
    }
  }
};

std::string sha256_hex(crypto_hash_sha256_state& state) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::optional<std::uint64_t> whole_number(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

void install(DevService& dev) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  auto& http = dev.http();
  auto files = std::make_shared<Files>();

  http.on("POST", "/api/v1/me/workspace/uploads/init", [&dev, files](const Received& r) {
    auto device = dev.session().device_for_bearer(r.header("Authorization"));
    if (!device) return error_reply(401, "unauthorized");
    auto body = json_body(r);
    if (!body) return error_reply(400, "body is not a JSON object");
    auto path = body->find("path");
    if (path == body->end() || !path->is_string() || path->get<std::string>().empty())
      return error_reply(400, "path: a name in the workspace is needed");
    auto total = body->find("totalSize");
    if (total == body->end() || !total->is_number_unsigned() || total->get<std::uint64_t>() == 0)
      return error_reply(400, "totalSize: a positive whole number is needed");
    if (total->get<std::uint64_t>() > kMaxUpload) return error_reply(413, "file larger than the workspace takes");
    auto upload = std::make_shared<Upload>();
    upload->device = *device;
    upload->path = path->get<std::string>();
    upload->total = total->get<std::uint64_t>();
    upload->started_at = now_unix();
    std::lock_guard guard(files->mutex);
    upload->id = "up-" + std::to_string(files->next_id++) + "-" + servicekit::random_hex(6);
    upload->chunk = files->chunk_size;
    upload->bytes.reserve(upload->total);
    crypto_hash_sha256_init(&upload->digest);
    files->uploads.push_back(upload);
    return json_reply({{"uploadId", upload->id}, {"chunkSize", upload->chunk}, {"totalChunks", upload->chunks()}});
  });

  // Chunks must come in order, each of the agreed size (the last one what remains).
  http.on("POST", "/api/v1/me/workspace/uploads/chunk", [&dev, files](const Received& r) {
    auto device = dev.session().device_for_bearer(r.header("Authorization"));
    if (!device) return error_reply(401, "unauthorized");
    auto index = whole_number(r.param("index"));
    if (!index) return error_reply(400, "index: a whole number is needed");
    std::lock_guard guard(files->mutex);
    auto upload = files->find(r.param("uploadId"));
    if (!upload || upload->device != *device) return error_reply(404, "unknown upload");
    if (upload->state != "receiving") return error_reply(409, "upload already finished");
    if (*index != upload->next_index)
      return error_reply(409, "chunk " + std::to_string(*index) + " out of order, expected " +
                                  std::to_string(upload->next_index));
    const std::uint64_t expected = std::min<std::uint64_t>(upload->chunk, upload->total - upload->bytes.size());
    if (r.body.size() != expected)
      return error_reply(400, "chunk " + std::to_string(*index) + " has " + std::to_string(r.body.size()) +
                                  " bytes, expected " + std::to_string(expected));
    upload->bytes += r.body;
    crypto_hash_sha256_update(&upload->digest, reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size());
    ++upload->next_index;
    return json_reply({{"received", upload->bytes.size()}});
  });

  http.on("POST", "/api/v1/me/workspace/uploads/complete", [&dev, files](const Received& r) {
    auto device = dev.session().device_for_bearer(r.header("Authorization"));
    if (!device) return error_reply(401, "unauthorized");
    auto body = json_body(r);
    if (!body || !body->contains("uploadId") || !(*body)["uploadId"].is_string())
      return error_reply(400, "uploadId: a text is needed");
    std::lock_guard guard(files->mutex);
    auto upload = files->find((*body)["uploadId"].get<std::string>());
    if (!upload || upload->device != *device) return error_reply(404, "unknown upload");
    if (upload->state != "receiving") return error_reply(409, "upload already finished");
    if (upload->bytes.size() != upload->total)
      return error_reply(409, "upload incomplete: " + std::to_string(upload->bytes.size()) + " of " +
                                  std::to_string(upload->total) + " bytes");
    upload->sha256 = sha256_hex(upload->digest);
    upload->state = "complete";
    upload->finished_at = now_unix();
    files->trim();
    return json_reply(
        {{"file", {{"id", upload->id}, {"path", upload->path}, {"size", upload->total}, {"sha256", upload->sha256}}}});
  });

  // Uploads, newest first, and the chunk size handed to new uploads.
  http.on("GET", "/dev/files", [files](const Received&) {
    std::lock_guard guard(files->mutex);
    nlohmann::json list = nlohmann::json::array();
    for (auto it = files->uploads.rbegin(); it != files->uploads.rend(); ++it) list.push_back((*it)->record());
    return json_reply({{"chunk_size", files->chunk_size}, {"uploads", list}});
  });

  // {"chunk_size": N}: the chunk size of later uploads (1 byte to 64 MiB).
  http.on("POST", "/dev/files/settings", [files](const Received& r) {
    auto body = json_body(r);
    if (!body || !body->contains("chunk_size") || !(*body)["chunk_size"].is_number_unsigned())
      return error_reply(400, "chunk_size: a whole number is needed");
    auto size = (*body)["chunk_size"].get<std::uint64_t>();
    if (size < 1 || size > 64 * 1024 * 1024) return error_reply(400, "chunk_size: 1 byte to 64 MiB");
    std::lock_guard guard(files->mutex);
    files->chunk_size = size;
    return json_reply({{"chunk_size", size}});
  });

  dev.add_panel("files.html");
}

}  // namespace

OMBRIX_DEV_AREA("files", 30, install);

}  // namespace ombrix::devservice
