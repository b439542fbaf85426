#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// An absolute URL as parsed by libcurl's URL parser, the one URL parser of the program.
// Components are stored as the parser normalised them (scheme and host lower-case); absent
// ones are empty.
struct Url {
  std::string serialized;
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;  // empty when the URL gives none
  std::string path;
  std::string query;
  std::string fragment;

  // Parses an absolute URL with any scheme; nothing when it does not parse.
  static std::optional<Url> parse(std::string_view text);
};

// Percent-encodes every byte except the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view value);

}  // namespace ombrix
