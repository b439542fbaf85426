#include "relay_send.hpp"

#include "fileio.hpp"
#include "jsonrec.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "url.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <optional>

namespace ombrix::relay_send {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// Reply bytes of a chunk passed over before its transfer is ended.
constexpr std::size_t kIgnoredReplyBytes = 64 * 1024;

std::string too_large(std::uint64_t size) {
  return fmt::format("file quá lớn ({} MB, tối đa {} MB)", size / kMiB, kMaxFileBytes / kMiB);
}

// The last normal component of a path, as a path parser names a file: trailing slashes and "."
// components do not count; nothing for "..", the root or an empty path.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    if (!piece.empty() && (piece != "." || first)) last = piece;
    if (!piece.empty()) first = false;
    i = slash + 1;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

// A parser's message may quote the text it read; only the kind of failure and where it is.
std::string json_failure(const nlohmann::json::exception& e) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return fmt::format("not valid JSON (error at byte {})", parse->byte);
  return "not valid JSON";
}

}  // namespace

Result<Params> read_params(std::string_view args) {
  auto record = tool_args::Record::parse(args, "struct Params");
  if (!record) return Error{record.error()};
  auto path = record->string("path");
  if (!path) return Error{path.error()};
  auto dest = record->string("dest_path");
  if (!dest) return Error{dest.error()};
  return Params{std::move(*path), std::move(*dest)};
}

Result<InitResp> InitResp::decode(const nlohmann::json& value) {
  if (auto object = jsonrec::require_object(value); !object) return Error{object.error()};
  auto id = jsonrec::required_string(value, "uploadId");
  if (!id) return Error{id.error()};
  auto chunk = jsonrec::required_i64(value, "chunkSize");
  if (!chunk) return Error{chunk.error()};
  auto total = jsonrec::required_i64(value, "totalChunks");
  if (!total) return Error{total.error()};
  return InitResp{std::move(*id), *chunk, *total};
}

std::string dest_path(std::string_view local_path, std::string_view dest) {
  std::string_view trimmed = text::trim(dest);
  if (trimmed.empty()) {
    auto name = file_name(local_path);
    if (!name || name->empty() || !text::is_valid_utf8(*name)) return "from-desktop/file";
    return "from-desktop/" + std::string(*name);
  }
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  return std::string(trimmed);
}

std::uint64_t chunk_length(std::uint64_t size, std::uint64_t offset, std::int64_t chunk_size) {
  // Compared, never added to the offset: a huge chunk size from the service cannot overflow.
  const std::uint64_t each = chunk_size >= 2 ? static_cast<std::uint64_t>(chunk_size) : 1;
  const std::uint64_t remaining = offset < size ? size - offset : 0;
  return std::min(each, remaining);
}

Sender bearer_sender(std::string access_token) {
  return [token = std::move(access_token)](const httpclient::Client& client, httpclient::Request request) {
    request.bearer = token;
    return client.send(request);
  };
}

Result<nlohmann::json> post_json(const httpclient::Client& client, const std::string& url, const nlohmann::json& body,
                                 const Sender& send) {
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.json_body = body.dump();
  auto reply = send(client, std::move(request));
  if (!reply) return Error{fmt::format("kết nối máy chủ thất bại: {}", reply.error())};
  if (!reply->success()) return Error{fmt::format("máy chủ từ chối (mã {})", reply->status_text())};
  try {
    return nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return Error{fmt::format("phản hồi không hợp lệ: {}", json_failure(e))};
  }
}

namespace {

// The uploads' client, kept for the program's life: an upload's requests and the next upload
// reuse one connection and the trust store read once. A failed build is tried again next time.
Result<httpclient::Client> upload_client() {
  static auto& kept = *new httpclient::KeptClient([] {
    httpclient::Limits limits;
    limits.total = kRequestTimeLimit;
    return limits;
  }());
  return kept.get();
}

}  // namespace

Result<nlohmann::json> run(std::string_view args, const Sender& send, const std::optional<fileio::Identity>& confirmed) {
  auto params = read_params(args);
  if (!params) return Error{fmt::format("tham số không hợp lệ: {}", params.error())};
  const std::string path(text::trim(params->path));
  if (path.empty()) return Error{"thiếu đường dẫn file cần gửi"};

  struct stat st {};
  // A NUL byte would cut the path short and name another file.
  if (path.find('\0') != std::string::npos)
    return Error{fmt::format("không mở được file \"{}\": {}", path, os_error(EINVAL))};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Error{fmt::format("không mở được file \"{}\": {}", path, os_error(err))};
  }
  // Another file than the one on the card, or one where the card showed none.
  if (confirmed && !confirmed->same_as(st)) return Error{std::string(kChangedAfterConsent)};
  if (!S_ISREG(st.st_mode)) return Error{"đường dẫn không phải là file"};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return Error{too_large(st.st_size)};

  // The name may have changed since it was looked up: the open must not block on a FIFO, and
  // the read stops one byte past the limit whatever the file has grown to.
  auto opened = fileio::open_for_reading(AT_FDCWD, path, true);
  if (!opened) return Error{fmt::format("không đọc được file: {}", opened.error())};
  if (!S_ISREG(opened->st.st_mode)) return Error{"đường dẫn không phải là file"};
  // What is read is what was opened: the descriptor must be the confirmed file.
  if (confirmed && !confirmed->same_as(opened->st)) return Error{std::string(kChangedAfterConsent)};
  auto bytes = fileio::read_up_to(opened->fd.get(), kMaxFileBytes + 1, static_cast<std::size_t>(opened->st.st_size) + 1);
  if (!bytes) return Error{fmt::format("không đọc được file: {}", bytes.error())};
  opened->fd = fileio::Fd();
  if (bytes->size() > kMaxFileBytes) return Error{too_large(bytes->size())};
  if (bytes->empty()) return Error{"file rỗng, không có gì để gửi"};
  const std::uint64_t size = bytes->size();

  const std::string destination = dest_path(path, params->dest_path);
  auto client = upload_client();
  if (!client) return Error{fmt::format("không tạo được HTTP client: {}", client.error())};
  const std::string origin = settings::service().origin;

  auto started = post_json(*client, origin + "/api/v1/me/workspace/uploads/init",
                           {{"path", destination}, {"totalSize", size}}, send);
  if (!started) return Error{started.error()};
  auto init = InitResp::decode(*started);
  if (!init) return Error{fmt::format("phản hồi không hợp lệ: {}", init.error())};

  const std::string chunk_url =
      origin + "/api/v1/me/workspace/uploads/chunk?uploadId=" + percent_encode(init->upload_id) + "&index=";
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
  while (offset < size) {
    const std::uint64_t length = chunk_length(size, offset, init->chunk_size);
    httpclient::Request request;
    request.method = "POST";
    request.url = chunk_url + std::to_string(index);
    request.raw_body = httpclient::Request::RawBody{"application/octet-stream", bytes->substr(offset, length)};
    // Only the status counts. A short reply body is passed over so that the connection serves
    // the next chunk; a long one ends the transfer unread.
    std::size_t passed_over = 0;
    request.on_data = [&passed_over](std::string_view piece) {
      passed_over += piece.size();
      return passed_over <= kIgnoredReplyBytes;
    };
    auto reply = send(*client, std::move(request));
    if (!reply) return Error{fmt::format("gửi phần {} thất bại: {}", index, reply.error())};
    if (!reply->success()) return Error{fmt::format("gửi phần {} bị từ chối (mã {})", index, reply->status_text())};
    ++index;
    offset += length;
  }
  if (init->total_chunks < 0 || index != static_cast<std::uint64_t>(init->total_chunks))
    log("relay_send", "sent {} chunks, server expected {}", index, init->total_chunks);

  auto finished = post_json(*client, origin + "/api/v1/me/workspace/uploads/complete",
                            {{"uploadId", init->upload_id}}, send);
  if (!finished) return Error{finished.error()};

  nlohmann::json output = nlohmann::json::object();
  output["source"] = path;
  output["uploaded"] = true;
  output["workspace"] = nullptr;
  if (finished->is_object()) {
    auto it = finished->find("file");
    if (it != finished->end()) output["workspace"] = *it;
  }
  return output;
}

}  // namespace ombrix::relay_send
