#include "embedded_pages.hpp"

#include "embedded_pages_data.hpp"
#include "url.hpp"

#include <brotli/decode.h>

namespace ombrix::config {
namespace {

std::string_view plain_of(std::string_view key) {
  for (const auto& blob : generated::page_blobs())
    if (blob.key == key) return {reinterpret_cast<const char*>(blob.plain.data()), blob.plain.size()};
  return {};
}

std::optional<std::string> decompress(EmbeddedPages::Bytes bytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  size_t avail_in = bytes.size();
  const uint8_t* next_in = bytes.data();
  BrotliDecoderResult result;
  do {
    uint8_t buffer[16384];
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

EmbeddedPages EmbeddedPages::builtin() {
  std::map<std::string, Bytes, std::less<>> table;
  for (const auto& blob : generated::page_blobs()) table.emplace(std::string(blob.key), blob.compressed);
  return EmbeddedPages(std::move(table));
}

EmbeddedPages::EmbeddedPages(std::map<std::string, Bytes, std::less<>> table) : table_(std::move(table)) {}

std::optional<std::string> EmbeddedPages::get(std::string_view key) const {
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return decompress(it->second);
}

std::vector<std::string> EmbeddedPages::csp_hashes(std::string_view key) const {
  std::vector<std::string> out = global_hashes_;
  if (auto it = page_hashes_.find(key); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<EmbeddedPages::Served> EmbeddedPages::serve_local(std::string_view url) const {
  std::string path;
  if (auto parsed = Url::parse(url); parsed && parsed->scheme == kLocalScheme && parsed->host == "localhost")
    path = parsed->path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  path = percent_decode(path);
  // The key carries exactly one leading "/", whether or not the request path had one.
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string base = "/" + path;
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto body = get(key)) return Served{key, std::move(*body)};
  }
  return std::nullopt;
}

std::string_view consent_page_plain() { return plain_of("/consent.html"); }
std::string_view zalo_login_page_plain() { return plain_of("/zalo-login.html"); }

}  // namespace ombrix::config
