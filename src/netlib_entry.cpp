// The network library's side of its boundary (netlib.hpp): the one exported name, which hands
// the program the table of the library's functions, and the program's services the library's
// code calls (its log, its service settings), reached through the program's table.

#include "log.hpp"
#include "netlib.hpp"
#include "ombrix/build_settings.hpp"
#include "tls.hpp"

namespace ombrix {
namespace {

// Set once by the entry point, before any function of the table can be called.
const netlib::Host* g_host = nullptr;

}  // namespace

void log_line(std::string_view area, std::string_view message) { g_host->log_line(area, message); }

namespace settings {
const Service& service() { return g_host->service(); }
}  // namespace settings

}  // namespace ombrix

extern "C" __attribute__((visibility("default"))) const ombrix::netlib::Api* ombrix_net_open(
    const ombrix::netlib::Host* host) {
  using namespace ombrix;
  using namespace ombrix::httpclient;
  if (host == nullptr) return nullptr;
  g_host = host;
  static const netlib::Api api{
      .size = sizeof(netlib::Api),
      .version = build::package_version.data(),
      .build_client = [](Limits limits) { return Client::build(limits); },
      .send = [](const Client& client, const Request& request) { return client.send(request); },
      .with_limits = [](const Client& client, Limits limits) { return client.with_limits(limits); },
      .handles_made = [](const Client& client) { return client.handles_made(); },
      .kept_get = [](KeptClient& kept) { return kept.get(); },
      .reason_phrase = [](long status) { return reason_phrase(status); },
      .status_text = [](const Response& response) { return response.status_text(); },
      .parse_url = [](std::string_view text) { return Url::parse(text); },
      .percent_encode = [](std::string_view value) { return percent_encode(value); },
      .form_encode = [](std::string_view value) { return form_encode(value); },
      .percent_decode = [](std::string_view value) { return percent_decode(value); },
      .parse_form = [](std::string_view query) { return parse_form(query); },
      .ensure_crypto_provider = [] { tls::ensure_crypto_provider(); },
  };
  return &api;
}
