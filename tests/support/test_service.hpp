#pragma once

#include "kit/https_service.hpp"

#include <string>

namespace ombrix::testing {

using servicekit::Handler;
using servicekit::RawHandler;
using servicekit::Received;
using servicekit::Reply;

// The HTTPS test service on 127.0.0.1 at an ephemeral port, with a certificate signed by a CA
// made when the tests run. Constructing it points the program's service settings at it (origin
// and CA file), so only the test configuration trusts it. Routes are matched by method and exact
// path; an unscripted request gets 404.
class TestService : public servicekit::HttpsService {
 public:
  TestService();

  // "https://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }
  // PEM file of the CA that signed the service's certificate.
  static const std::string& ca_file();

  // GET /dashboard: an HTML page whose reply sets the session cookie `name`=`value` as the real
  // dashboard does: HttpOnly, Secure, for the path "/api/v1/auth".
  void serve_dashboard(const std::string& cookie_name, const std::string& cookie_value);

 private:
  std::string origin_;
};

}  // namespace ombrix::testing
