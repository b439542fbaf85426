#include "settings.hpp"

#include "ombrix/build_settings.hpp"

namespace ombrix::settings {
namespace {

Service& current() {
  static auto* s = new Service{std::string(build::service_origin), std::string(build::extra_ca_file)};
  return *s;
}

}  // namespace

const Service& service() { return current(); }

void override_service_for_tests(Service service) { current() = std::move(service); }

}  // namespace ombrix::settings
