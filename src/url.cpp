#include "url.hpp"

#include <curl/curl.h>

#include <memory>

namespace ombrix {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::string part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool has_part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK) return false;
  curl_free(value);
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// Length of the leading scheme (RFC 3986) when the text starts with one and a colon; else 0.
size_t scheme_length(std::string_view text) { return leading_scheme(text).size(); }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "scheme:rest" without an authority. Rejects what the parser would reject in a path: spaces
// and control characters.
std::optional<Url> parse_opaque(std::string_view text, size_t scheme_len) {
  std::string_view rest = text.substr(scheme_len + 1);
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  Url u;
  u.scheme = ascii_lower(std::string(text.substr(0, scheme_len)));
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  u.serialized = u.scheme + ":" + u.path + (u.has_query ? "?" + u.query : "") +
                 (u.fragment.empty() ? "" : "#" + u.fragment);
  return u;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlHandleDeleter> h(curl_url());
  if (!h) return std::nullopt;
  const size_t scheme_len = scheme_length(text);
  const std::string scheme = ascii_lower(std::string(text.substr(0, scheme_len)));
  std::string copy(text);
  if (is_special(scheme)) {
    size_t end = copy.find_first_of("?#");
    if (end == std::string::npos) end = copy.size();
    for (size_t i = 0; i < end; ++i)
      if (copy[i] == '\\') copy[i] = '/';
  }
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SLASHES && scheme_len > 0) return parse_opaque(text, scheme_len);
  if (rc != CURLUE_OK && scheme_len > 0 && !is_special(scheme)) {
    // "ombrix://" and "ombrix://?x": outside the special schemes an authority may be empty, as
    // in the browser; the parser refuses an empty host.
    std::string_view after = text.substr(scheme_len + 1);
    if (after.starts_with("//")) {
      after.remove_prefix(2);
      if (after.empty() || after[0] == '/' || after[0] == '?' || after[0] == '#') {
        auto u = parse_opaque(std::string(text.substr(0, scheme_len)) + ":" + std::string(after), scheme_len);
        if (u)
          u->serialized = u->scheme + "://" + u->path + (u->has_query ? "?" + u->query : "") +
                          (u->fragment.empty() ? "" : "#" + u->fragment);
        return u;
      }
    }
  }
  if (rc != CURLUE_OK) return std::nullopt;
  Url u;
  u.serialized = part(h.get(), CURLUPART_URL);
  u.scheme = ascii_lower(part(h.get(), CURLUPART_SCHEME));
  u.user = part(h.get(), CURLUPART_USER);
  u.password = part(h.get(), CURLUPART_PASSWORD);
  // Only the special schemes have case-insensitive host names; elsewhere the host is kept as
  // written, as the browser keeps it ("ombrix://Chat" names the page "/Chat").
  u.host = part(h.get(), CURLUPART_HOST);
  if (is_special(u.scheme)) u.host = ascii_lower(std::move(u.host));
  u.port = part(h.get(), CURLUPART_PORT);
  u.path = part(h.get(), CURLUPART_PATH);
  u.has_query = has_part(h.get(), CURLUPART_QUERY);
  u.query = part(h.get(), CURLUPART_QUERY);
  u.fragment = part(h.get(), CURLUPART_FRAGMENT);
  // The parser gives "/" for a missing path; outside the special schemes a URL without a path
  // has an empty one, as in the browser.
  if (!is_special(u.scheme) && u.path == "/" && scheme_len > 0) {
    size_t i = scheme_len + 1;
    while (i < copy.size() && copy[i] == '/') ++i;
    size_t end = copy.find_first_of("/?#", i);
    if (end == std::string::npos || copy[end] != '/') u.path.clear();
  }
  return u;
}

std::string form_encode(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex_value(value[i + 1]);
      int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(piece), std::string());
      else
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace ombrix
