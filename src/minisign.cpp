#include "minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace ombrix::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits into lines at "\n", dropping one "\r" before each line feed; a final line feed ends
// the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  if (!init_sodium()) return Error{"libsodium cannot be initialised"};
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) return Error{"not a minisign public-key file"};
  auto raw = b64_decode(lines[1]);
  if (!raw || raw->size() != 42) return Error{"the public key line is not a minisign key"};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error{"the public key is not an Ed25519 minisign key"};
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file) {
  if (!init_sodium()) return Error{"libsodium cannot be initialised"};
  auto file = b64_decode(base64_of_file);
  if (!file) return Error{"the public key is not Base64"};
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  if (!init_sodium()) return Error{"libsodium cannot be initialised"};
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return Error{"not a minisign signature"};
  auto sig = b64_decode(lines[1]);
  if (!sig || sig->size() != 74) return Error{"the signature line is malformed"};
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') return Error{"legacy signatures over the raw file are not accepted"};
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return Error{"unknown signature algorithm"};
  auto global = b64_decode(lines[3]);
  if (!global || global->size() != 64) return Error{"the global signature line is malformed"};
  Signature s;
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Result<std::array<std::uint8_t, 64>> hash_fd(int fd) {
  if (!init_sodium()) return Error{"libsodium cannot be initialised"};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::string("cannot read the file: ") + std::strerror(errno)};
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

Status verify_hash(const PublicKey& key, std::string_view signature_text, const std::array<std::uint8_t, 64>& hash) {
  auto sig = parse_signature(signature_text);
  if (!sig) return Error{sig.error()};
  if (sig->key_id != key.key_id) return Error{"the signature was made with another key"};
  if (crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
    return Error{"the signature does not match the file"};
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Error{"the trusted comment does not match its signature"};
  return {};
}

Status verify_file(const PublicKey& key, std::string_view signature_text, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path + ": " + std::strerror(errno)};
  auto hash = hash_fd(fd);
  ::close(fd);
  if (!hash) return Error{hash.error()};
  return verify_hash(key, signature_text, *hash);
}

}  // namespace ombrix::minisign
