#pragma once

#include <string>

namespace ombrix::settings {

// Where the service lives and what is trusted besides the system store. Comes from the build
// settings; tests point it at their own local HTTPS service before they start anything.
struct Service {
  std::string origin;         // https://host[:port], no trailing slash
  std::string extra_ca_file;  // PEM file trusted in addition to the system store; empty for none
};

const Service& service();

// For tests only: replaces the service before any thread or window uses it.
void override_service_for_tests(Service service);

}  // namespace ombrix::settings
