// ombrix-devservice: the local development service. Serves until SIGINT or SIGTERM.
#include "devservice.hpp"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr int kPortInUse = 3;

void usage() {
  std::fprintf(stderr,
               "usage: ombrix-devservice [--port N] [--host ADDRESS] [--cert PEM --key PEM]\n"
               "                         [--directive-key PEM] [--panels DIR] [--keep-alive-ms N]\n"
               "  --port 0 takes any free port; the port in use is printed as \"port N\" on standard output.\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrix::devservice;
  Options options = default_options();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ombrix-devservice: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--port") options.port = std::stoi(value());
      else if (a == "--host") options.host = value();
      else if (a == "--cert") options.cert_file = value();
      else if (a == "--key") options.key_file = value();
      else if (a == "--directive-key") options.directive_key = value();
      else if (a == "--panels") options.panels_dir = value();
      else if (a == "--keep-alive-ms") options.keep_alive = std::chrono::milliseconds(std::stol(value()));
      else if (a == "--help" || a == "-h") {
        usage();
        return 0;
      } else {
        std::fprintf(stderr, "ombrix-devservice: unknown option %s\n", a.c_str());
        usage();
        return 2;
      }
    } catch (const std::logic_error&) {
      std::fprintf(stderr, "ombrix-devservice: %s: not a number\n", a.c_str());
      return 2;
    }
  }
  if (options.port < 0 || options.port > 65535 || options.keep_alive.count() <= 0) {
    std::fprintf(stderr, "ombrix-devservice: port or keep-alive out of range\n");
    return 2;
  }

  // The signals are taken by sigwait below, never by a server thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    DevService service(options);
    std::printf("port %d\n", service.port());
    std::fflush(stdout);
    std::fprintf(stderr, "ombrix-devservice: listening on %s (dashboard %s/dashboard)\n", service.origin().c_str(),
                 service.origin().c_str());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "ombrix-devservice: stopping\n");
    service.stop();
  } catch (const ombrix::servicekit::PortInUse& e) {
    std::fprintf(stderr, "ombrix-devservice: %s\n", e.what());
    return kPortInUse;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrix-devservice: %s\n", e.what());
    return 1;
  }
  return 0;
}
