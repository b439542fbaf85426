#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ombrix::config::generated {

// One local page as compiled in by the build step: its key, its plain bytes and the same bytes
// Brotli-compressed.
struct PageBlob {
  std::string_view key;
  std::span<const std::uint8_t> plain;
  std::span<const std::uint8_t> compressed;
};

const std::vector<PageBlob>& page_blobs();

}  // namespace ombrix::config::generated
