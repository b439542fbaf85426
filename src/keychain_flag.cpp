#include "keychain_flag.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"

namespace ombrix::keychain_flag {

bool is_on(std::string_view item, std::string_view area) {
  auto stored = platform::keychain()->get(build::keychain_service, item);
  if (!stored) {
    log(area, "keyring get: {}", stored.error());
    return false;
  }
  return *stored && **stored == "1";
}

void set(std::string_view item, bool on, std::string_view area) {
  auto chain = platform::keychain();
  Status done = on ? chain->set(build::keychain_service, item, "1") : chain->remove(build::keychain_service, item);
  if (!done) log(area, "keyring set({}): {}", on, done.error());
}

}  // namespace ombrix::keychain_flag
