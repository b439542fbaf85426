// The relay stream's event framing: the first byte seeds the chunk sizes, the rest is the stream.
// Whatever the split, the same directive events come out, each once and in order; with a small
// event limit only whole events are dropped, never merged or reordered.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "relay.hpp"

using ombrix::relay::EventBuffer;

namespace {

std::vector<std::string> events(std::string_view stream, unsigned seed, std::size_t max_event) {
  EventBuffer buffer(max_event);
  std::vector<std::string> out;
  auto collect = [&](const std::string& d) { out.push_back(d); };
  unsigned state = seed * 2654435761u + 1;
  while (!stream.empty()) {
    std::size_t n = seed == 0 ? stream.size() : 1 + (state >> 16) % 17;
    state = state * 1103515245u + 12345u;
    n = std::min(n, stream.size());
    buffer.append(stream.substr(0, n));
    stream.remove_prefix(n);
    ombrix::relay::drain_events(buffer, collect);
  }
  return out;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t i = 0;
  for (const auto& w : whole)
    if (i < part.size() && part[i] == w) ++i;
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view stream = fuzz_text(data + 1, size - 1);
  const auto whole = events(stream, 0, EventBuffer::kMaxEvent);
  FUZZ_CHECK(events(stream, seed | 1, EventBuffer::kMaxEvent) == whole);
  FUZZ_CHECK(is_subsequence(events(stream, seed | 1, 64), whole));
  return 0;
}
