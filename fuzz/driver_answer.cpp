// The computer-use driver's answer reader. The first byte picks the id the request waits for,
// the rest is one line of the driver's output. A line is at most one thing: a ping to answer
// (with the ping's own id) or this request's outcome, and only a line carrying this request's id
// is its outcome. An accepted permission report gives a readiness record that is ready only with
// every permission granted to the host.

#include <cstdint>
#include <iterator>

#include "fuzz_check.hpp"
#include "relay_computeruse.hpp"
#include "text.hpp"

namespace cu = ombrix::relay_computeruse;
using nlohmann::json;

namespace {

constexpr std::uint64_t kIds[] = {1, 2, 7, UINT64_MAX};

json parsed(std::string_view line) { return json::parse(ombrix::text::trim(line), nullptr, false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t id = kIds[data[0] % std::size(kIds)];
  const std::string_view line = fuzz_text(data + 1, size - 1);
  const cu::LineMeaning meaning = cu::read_answer_line(line, id);
  FUZZ_CHECK(!(meaning.reply && meaning.outcome));

  if (meaning.reply) {
    const json pong = json::parse(*meaning.reply, nullptr, false);
    FUZZ_CHECK(pong.is_object() && pong.contains("result"));
    FUZZ_CHECK(pong["id"] == parsed(line)["id"]);
  }
  if (!meaning.outcome) return 0;
  const json value = parsed(line);
  FUZZ_CHECK(value.is_object() && value["id"].is_number_unsigned() && value["id"].get<std::uint64_t>() == id);

  const auto& outcome = *meaning.outcome;
  if (!outcome) {
    FUZZ_CHECK(!outcome.error().empty() && ombrix::text::is_valid_utf8(outcome.error()));
    return 0;
  }
  const cu::PermissionReport report = cu::read_report(*outcome);
  const json record = cu::permissions_status(json{{"installed", true}}, report);
  FUZZ_CHECK(record["message"].is_string());
  FUZZ_CHECK(!record["ready"].get<bool>() ||
             (report.accessibility && report.screen_recording && report.attribution == "host"));
  return 0;
}
