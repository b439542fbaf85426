// The batch reply's reader and its settlement against the outbox file. Input: one control byte,
// outbox lines (the records uploaded), a NUL byte, then the reply body. The control byte moves
// the file on between the upload and the settlement: bits 0-1 evict that many of the oldest
// records, bits 2-3 say how many of the last records were appended after the batch was taken.
//
// Every record of the file is kept, delivered or rejected exactly once, in file order, and a
// record leaves the file only when a verdict that settles (stored, duplicate, rejected) names it:
// by its msg_id (and then also by source and thread unless that msg_id is the record's alone in
// the file), or by its position in the batch as sent, where the file still holds that very record.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "msg_outbox.hpp"
#include "text.hpp"

namespace ob = ombrix::msg_outbox;
namespace text = ombrix::text;

namespace {

std::string trimmed(const std::string& s) { return std::string(text::trim(text::lossy_utf8(s))); }

bool names(const ob::ItemVerdict& v, const ob::OutboxMessage& r, std::size_t at, bool id_alone,
           const std::vector<ob::OutboxMessage>& sent) {
  if (v.status == ob::VerdictStatus::other) return false;
  const std::string id = trimmed(v.msg_id);
  if (id == trimmed(r.msg_id) && (id_alone || (v.source && v.thread_id))) return true;
  return id.empty() && v.index == at && at < sent.size() && sent[at] == r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  std::string_view rest = fuzz_text(data + 1, size - 1);
  const auto nul = rest.find('\0');
  const std::string_view lines = nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? rest : rest.substr(nul + 1);

  std::vector<ob::OutboxMessage> uploaded;
  for (std::string_view l = lines; !l.empty();) {
    const auto lf = l.find('\n');
    if (auto r = ob::OutboxMessage::from_line(l.substr(0, lf))) uploaded.push_back(std::move(*r));
    l = lf == std::string_view::npos ? std::string_view() : l.substr(lf + 1);
  }
  const std::size_t appended = std::min<std::size_t>((control >> 2) & 3, uploaded.size());
  const std::size_t evicted = std::min<std::size_t>(control & 3, uploaded.size());
  const std::vector<ob::OutboxMessage> sent(
      uploaded.begin(), uploaded.begin() + static_cast<std::ptrdiff_t>(std::min(ob::kBatchSize, uploaded.size() - appended)));
  const std::vector<ob::OutboxMessage> file(uploaded.begin() + static_cast<std::ptrdiff_t>(evicted), uploaded.end());

  auto verdicts = ob::read_batch_reply(body);
  if (!verdicts) {
    FUZZ_CHECK(!verdicts.error().empty() && text::is_valid_utf8(verdicts.error()));
    return 0;
  }
  const ob::Settlement s = ob::settle(file, sent, *verdicts);
  FUZZ_CHECK(s.keep.size() + s.delivered + s.rejections.size() == file.size());
  for (const auto& rejection : s.rejections) FUZZ_CHECK(text::is_valid_utf8(rejection));

  std::size_t k = 0;
  for (std::size_t j = 0; j < file.size(); ++j) {
    const ob::OutboxMessage& r = file[j];
    if (k < s.keep.size() && s.keep[k] == r) {
      ++k;
      continue;
    }
    const std::string id = trimmed(r.msg_id);
    const bool id_alone =
        std::count_if(file.begin(), file.end(), [&](const ob::OutboxMessage& o) { return trimmed(o.msg_id) == id; }) == 1;
    // Equal records cannot be told apart: the one dropped may stand at any of their positions.
    bool named = false;
    for (std::size_t at = 0; at < file.size() && !named; ++at) {
      if (!(file[at] == r)) continue;
      named = std::any_of(verdicts->begin(), verdicts->end(),
                          [&](const ob::ItemVerdict& v) { return names(v, r, at, id_alone, sent); });
    }
    FUZZ_CHECK(named);
  }
  FUZZ_CHECK(k == s.keep.size());  // what is kept is the file's records, in file order
  return 0;
}
