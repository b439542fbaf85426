#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::config {

// The built-in local origin under which the embedded pages are served. A page on it, or on one
// of the two custom schemes, is a local page.
inline constexpr std::string_view kLocalScheme = "ombrixapp";
inline constexpr std::string_view kLocalOrigin = "ombrixapp://localhost";
// The custom URI schemes that serve the consent page and the Zalo login page.
inline constexpr std::string_view kConsentScheme = "ombrixconsent";
inline constexpr std::string_view kZaloScheme = "ombrixzalo";

// The table of local pages compiled into the program, each stored Brotli-compressed and keyed
// by its path with a leading "/". Immutable; lookups need no lock.
class EmbeddedPages {
 public:
  using Bytes = std::span<const std::uint8_t>;

  // The three built-in pages with empty content-security hash tables.
  static EmbeddedPages builtin();
  explicit EmbeddedPages(std::map<std::string, Bytes, std::less<>> table);

  // Decompressed copy of the page whose key equals `key` exactly; nothing when no key matches
  // or the stored bytes do not decompress.
  std::optional<std::string> get(std::string_view key) const;

  // Keys with their stored (compressed) bytes, in key order.
  const std::map<std::string, Bytes, std::less<>>& entries() const { return table_; }

  // The global hashes followed by the page's own; both tables are empty in this program.
  std::vector<std::string> csp_hashes(std::string_view key) const;

  struct Served {
    std::string key;
    std::string body;
  };
  // Answers a request under the local origin: the path itself, then with ".html", then with
  // "/index.html", then "/index.html". The decoded path is only ever a table key.
  std::optional<Served> serve_local(std::string_view url) const;

 private:
  std::map<std::string, Bytes, std::less<>> table_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Plain copies of the consent and Zalo login pages, served by the two custom URI schemes. They
// come from the same files as the compressed table entries.
std::string_view consent_page_plain();
std::string_view zalo_login_page_plain();

}  // namespace ombrix::config
