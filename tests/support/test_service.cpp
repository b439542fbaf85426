#include "support/test_service.hpp"

#include "settings.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ombrix::testing {
namespace {

struct Certificates {
  std::string dir, ca, cert, key;
};

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("test certificate step failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 and localhost, made once per test process in a
// private temporary folder.
const Certificates& certificates() {
  static const Certificates* made = [] {
    char pattern[] = "/tmp/ombrix-testca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    auto* c = new Certificates{pattern, std::string(pattern) + "/ca.pem", std::string(pattern) + "/server.pem",
                               std::string(pattern) + "/server.key"};
    const std::string& d = c->dir;
    std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=OmbrixPA test CA' -keyout '" + d + "/ca.key' -out '" + c->ca + "'" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
        " -keyout '" + c->key + "' -out '" + d + "/server.csr'" + quiet);
    run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + c->ca + "' -CAkey '" + d +
        "/ca.key' -CAcreateserial -days 2 -extfile '" + d + "/server.ext' -out '" + c->cert + "'" + quiet);
    static std::string to_remove = c->dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(to_remove, ignored);
    });
    return c;
  }();
  return *made;
}

}  // namespace

const std::string& TestService::ca_file() { return certificates().ca; }

TestService::TestService()
    : servicekit::HttpsService({.cert_file = certificates().cert, .key_file = certificates().key}) {
  origin_ = "https://127.0.0.1:" + std::to_string(port());
  settings::override_service_for_tests({origin_, certificates().ca});
}

void TestService::serve_dashboard(const std::string& cookie_name, const std::string& cookie_value) {
  Reply page;
  page.content_type = "text/html; charset=utf-8";
  page.body = "<!doctype html><html><head><title>OmbrixPA</title></head><body><h1>Dashboard</h1></body></html>";
  page.headers.emplace_back("Set-Cookie", cookie_name + "=" + cookie_value +
                                              "; Path=/api/v1/auth; Secure; HttpOnly; SameSite=Lax; Max-Age=3600");
  reply("GET", "/dashboard", page);
}

}  // namespace ombrix::testing
