#include "zalo_optin.hpp"

#include "keychain_flag.hpp"

namespace ombrix::zalo_optin {
namespace {
constexpr std::string_view kItem = "zalo_watch_enabled";
}

bool is_enabled() { return keychain_flag::is_on(kItem, "zalo_optin"); }

void set_enabled(bool on) { keychain_flag::set(kItem, on, "zalo_optin"); }

}  // namespace ombrix::zalo_optin
