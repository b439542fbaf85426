#include "zalo_optin.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"

#include <string_view>

namespace ombrix::zalo_optin {
namespace {
constexpr std::string_view kItem = "zalo_watch_enabled";
}

bool is_enabled() {
  auto stored = platform::keychain()->get(build::keychain_service, kItem);
  if (!stored) {
    log("zalo_optin", "keyring get: {}", stored.error());
    return false;
  }
  return *stored && **stored == "1";
}

void set_enabled(bool on) {
  Status s = on ? platform::keychain()->set(build::keychain_service, kItem, "1")
                : platform::keychain()->remove(build::keychain_service, kItem);
  if (!s) log("zalo_optin", "keyring set({}): {}", on ? "true" : "false", s.error());
}

}  // namespace ombrix::zalo_optin
