// The minisign signature text and public-key files: any text parses or is refused; a signature
// that parses is checked against a fixed key and hash (it never verifies: nobody holds the key).

#include <array>

#include "fuzz_check.hpp"
#include "minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  static const ombrix::minisign::PublicKey key{.key_id = {1, 2, 3, 4, 5, 6, 7, 8}, .key = {9}};
  static const std::array<std::uint8_t, 64> hash{};
  if (ombrix::minisign::parse_signature(text)) {
    FUZZ_CHECK(!ombrix::minisign::verify_hash(key, text, hash));
  }
  (void)ombrix::minisign::parse_public_key(text);
  (void)ombrix::minisign::parse_public_key_base64(text);
  return 0;
}
