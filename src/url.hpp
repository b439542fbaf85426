#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix {

// An absolute URL as parsed by libcurl's URL parser, the one URL parser of the program.
// Components are stored as the parser normalised them (scheme lower-case, and the host too in
// the special schemes below); absent ones are empty.
//
// Two adjustments make the result agree with what the web engine loads:
// - in the schemes browsers treat as special (http, https, ws, wss, ftp, file) a backslash
//   before the query counts as a slash, so "https://a.test\@b.test/" has the host "a.test";
// - a URL without "//" after its scheme ("mailto:x@y", "about:blank", "tel:1") parses with no
//   host, the rest as its path (split off its query and fragment).
// For the other schemes a URL that gives no path keeps an empty path ("ombrix://host").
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
  bool has_query = false;  // tells "x?" (an empty query) from "x" (none)

  // Parses an absolute URL with any scheme; nothing when it does not parse.
  static std::optional<Url> parse(std::string_view text);
};

// The scheme that `text` starts with, as written (RFC 3986: a letter, then letters, digits, "+",
// "-" or "."), when a colon follows it; empty otherwise. Read without the parser: the parser's
// scheme of an absolute URL is this one in lower case.
std::string_view leading_scheme(std::string_view text);

// Percent-encodes every byte except the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view value);

// Encodes a form value (application/x-www-form-urlencoded): ASCII letters and digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" with upper-case digits.
std::string form_encode(std::string_view value);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view value);

// The pairs of a query string decoded as form data ("+" is a space, then percent escapes), in
// order; empty pieces between "&" are skipped, a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}  // namespace ombrix
