// The Zalo bridge's line router and what the watch does with the events it queues. The input is
// one line of the bridge's output while three requests wait. A line goes to at most one place:
// the one request whose id it carries (taken out of the table), or the event queue; a broken
// line goes nowhere. An event that stores credentials stores them in a form that reads back.

#include <iterator>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "relay_zalo.hpp"

namespace rz = ombrix::relay_zalo;
using nlohmann::json;

namespace {

constexpr const char* kWaiting[] = {"1", "2", "17"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto keychain = [] {
    auto k = std::make_shared<ombrix::platform::MemoryKeychain>();
    ombrix::platform::set_keychain(k);
    return k;
  }();

  rz::SessionShared shared;
  std::shared_ptr<rz::ReplySlot> slots[std::size(kWaiting)];
  for (std::size_t i = 0; i < std::size(kWaiting); ++i) {
    slots[i] = std::make_shared<rz::ReplySlot>();
    shared.pending[kWaiting[i]] = slots[i];
  }
  rz::route_line(fuzz_text(data, size), shared);

  std::size_t replies = 0;
  for (std::size_t i = 0; i < std::size(kWaiting); ++i) {
    if (!slots[i]->value) continue;
    ++replies;
    FUZZ_CHECK(!shared.pending.count(kWaiting[i]));
    const json& reply = *slots[i]->value;
    FUZZ_CHECK(reply.is_object() && reply["id"] == kWaiting[i]);
  }
  FUZZ_CHECK(shared.pending.size() + replies == std::size(kWaiting));
  auto event = shared.events.recv(std::chrono::milliseconds(0));
  FUZZ_CHECK(replies + (event ? 1 : 0) <= 1);
  FUZZ_CHECK(!shared.events.recv(std::chrono::milliseconds(0)));
  if (!event) return 0;

  (void)keychain->remove(ombrix::build::keychain_service, rz::kItemSession);
  rz::handle_event({}, *event);
  auto stored = keychain->get(ombrix::build::keychain_service, rz::kItemSession);
  FUZZ_CHECK(stored.ok());
  if (*stored) FUZZ_CHECK(rz::ZaloCreds::parse(**stored).ok());
  return 0;
}
