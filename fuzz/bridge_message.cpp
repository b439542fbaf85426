// The page bridge's message reader, behind the program's own access gate. The first byte picks
// the calling page (local or remote, main window or consent card), the rest is the message as the
// page posted it. Every message is answered exactly once, and a refused one subscribes to nothing.

#include <string>

#include "app_context.hpp"
#include "bridge.hpp"
#include "embedded_pages.hpp"
#include "fuzz_check.hpp"
#include "lib.hpp"

namespace {

struct CountingResponder : ombrix::platform::Responder {
  int answers = 0;
  bool rejected = false;
  void resolve(nlohmann::json) override { ++answers; }
  void reject(std::string) override {
    ++answers;
    rejected = true;
  }
  // Handing the answer over counts as the one answer.
  ombrix::platform::LaterAnswer later() override {
    ++answers;
    return [](ombrix::Result<nlohmann::json>) {};
  }
};

struct Caller {
  std::string_view label, url;
};
constexpr Caller kCallers[] = {
    {"main", "ombrixapp://localhost/index.html"},
    {"main", "https://app.ombrix.test/dashboard"},
    {"consent", "ombrixconsent://localhost/consent.html"},
    {"main", "https://evil.test/"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto& context = *new ombrix::config::AppContext(
      ombrix::config::build_context(ombrix::config::EmbeddedPages::builtin()));
  static const auto gate = [] {
    ombrix::platform::set_local_schemes({std::string(ombrix::config::kLocalScheme),
                                         std::string(ombrix::config::kConsentScheme)});
    return ombrix::make_access_gate(context.authority);
  }();
  if (size == 0) return 0;
  const Caller& caller = kCallers[data[0] % std::size(kCallers)];
  const auto message = nlohmann::json::parse(fuzz_text(data + 1, size - 1), nullptr, false);

  // The application's commands answer at once; the others are unknown.
  const ombrix::platform::CommandHandler handler = [](const ombrix::platform::Invocation& inv,
                                                      ombrix::platform::Responder& r) {
    if (inv.command.size() % 2) return false;
    r.resolve(inv.args);
    return true;
  };
  ombrix::platform::Subscriptions subs;
  CountingResponder responder;
  ombrix::platform::dispatch_message(message, caller.label, caller.url, gate, handler, subs, responder);
  FUZZ_CHECK(responder.answers == 1);
  FUZZ_CHECK(!responder.rejected || subs.empty());
  return 0;
}
