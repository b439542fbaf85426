// Auto-run's blocked-command check: any text gets an answer, and a command is never judged less
// blocked than the plain rules judge it.

#include "fuzz_check.hpp"
#include "yoyo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view command = fuzz_text(data, size);
  const bool blocked = ombrix::yoyo::is_blocked_command(command);
  FUZZ_CHECK(blocked || !ombrix::yoyo::blocked_by_plain_rules(command));
  return 0;
}
