#pragma once

// The program's network library: the HTTP client, the TLS set-up and the URL parser (the code
// that uses libcurl and OpenSSL) build as one private shared library installed beside the
// program. The program does not link it: loading libcurl, OpenSSL and what they pull in would
// hold back the main window by tens of milliseconds. It opens the library once, after the main
// window has mapped (open()), and reaches it only through the table below. Every function that
// httpclient.hpp, url.hpp (but leading_scheme) and tls.hpp declare is defined on the program's
// side by a call through this table (netlib.cpp), and inside the library by the real code; a new
// function there needs a new entry here, on both sides. Tests go through the same path.
//
// Threads and locks: no thread of its own. The library is opened under one once-flag: the first
// caller opens it and a caller meanwhile waits. Opening takes only the dynamic loader's lock and
// runs only the libraries' own initialisers, never code of the program, so a caller may hold its
// own locks while it waits. The library is never closed.

#include "httpclient.hpp"
#include "install_names.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "url.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::netlib {

// The library's file, beside the program (and found through the program's run path).
inline constexpr const char* kLibraryFile = install_layout::kNetLibrary.data();
// Its one exported name: `const Api* ombrix_net_open(const Host*)`.
inline constexpr const char* kEntryPoint = "ombrix_net_open";

// What the library takes from the program: its log and its service settings (which tests
// replace), so that the library keeps no copy of either.
struct Host {
  void (*log_line)(std::string_view area, std::string_view message);
  const settings::Service& (*service)();
};

struct Api {
  // The build that made the library: a library of another build is refused.
  std::size_t size;
  const char* version;

  Result<httpclient::Client> (*build_client)(httpclient::Limits limits);
  Result<httpclient::Response> (*send)(const httpclient::Client& client, const httpclient::Request& request);
  httpclient::Client (*with_limits)(const httpclient::Client& client, httpclient::Limits limits);
  std::size_t (*handles_made)(const httpclient::Client& client);
  Result<httpclient::Client> (*kept_get)(httpclient::KeptClient& kept);
  std::string_view (*reason_phrase)(long status);
  std::string (*status_text)(const httpclient::Response& response);

  std::optional<Url> (*parse_url)(std::string_view text);
  std::string (*percent_encode)(std::string_view value);
  std::string (*form_encode)(std::string_view value);
  std::string (*percent_decode)(std::string_view value);
  std::vector<std::pair<std::string, std::string>> (*parse_form)(std::string_view query);

  void (*ensure_crypto_provider)();
};

// Opens the library once; later calls answer the first one's outcome. The error names the file
// and the loader's reason.
Status open();

// The table; opens the library when open() has not run yet. A library that cannot be opened ends
// the program here with one line: start-up opens it first and shows the broken-install dialog
// instead, so only a call that comes before that step can meet it.
const Api& api();

// Whether the library is in the process (for tests).
bool is_open();

}  // namespace ombrix::netlib
