#pragma once

#include "fileio.hpp"
#include "httpclient.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>

namespace ombrix::relay_send {

// The arguments of "send_local_file".
struct Params {
  std::string path;
  std::string dest_path;
};

// Fails with the JSON reader's message.
Result<Params> read_params(std::string_view args);

// The reply of the start step.
struct InitResp {
  std::string upload_id;
  std::int64_t chunk_size = 0;
  std::int64_t total_chunks = 0;
  static Result<InitResp> decode(const nlohmann::json& value);
};

// Largest file sent (25 MiB; a file of exactly this size is sent).
inline constexpr std::uint64_t kMaxFileBytes = 26214400;
// Each request of an upload may take this long.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{120000};

// Where the file goes in the service workspace: the trimmed "dest_path" without its leading
// slashes, or "from-desktop/" and the local file's name.
std::string dest_path(std::string_view local_path, std::string_view dest);

// The length of the chunk at `offset` (below `size`) when the service asks for `chunk_size`
// bytes each: the smaller of the chunk size (1 when it is below 2) and what remains.
std::uint64_t chunk_length(std::uint64_t size, std::uint64_t offset, std::int64_t chunk_size);

// Sends one request of an upload with the bearer token. The relay gives one that renews the
// connection's token once when the service answers 401.
using Sender = std::function<Result<httpclient::Response>(const httpclient::Client&, httpclient::Request)>;
// Sends with `access_token` as it is.
Sender bearer_sender(std::string access_token);

// The start and finish steps: a POST of a JSON body, the reply decoded as JSON. Errors are the
// tool's texts.
Result<nlohmann::json> post_json(const httpclient::Client& client, const std::string& url, const nlohmann::json& body,
                                 const Sender& send);

// When the file the path leads to is not the one the user confirmed.
inline constexpr std::string_view kChangedAfterConsent = "file đã thay đổi sau khi bạn xác nhận; không gửi gì";

// The whole tool: reads the file (at most 25 MiB) and uploads it in three steps to the service
// origin. Returns {"source", "uploaded", "workspace"} or the error text. With `confirmed`, only
// the file the user confirmed is sent: a path that now leads to another file (or to one where
// there was none) fails with kChangedAfterConsent before anything is sent.
Result<nlohmann::json> run(std::string_view args, const Sender& send,
                           const std::optional<fileio::Identity>& confirmed = std::nullopt);
inline Result<nlohmann::json> run(std::string_view args, const std::string& access_token) {
  return run(args, bearer_sender(access_token));
}

}  // namespace ombrix::relay_send
