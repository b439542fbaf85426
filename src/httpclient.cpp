#include "httpclient.hpp"

#include "settings.hpp"
#include "tls.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <memory>

namespace ombrix::httpclient {
namespace {

struct Transfer {
  const Limits* limits;
  const Request* request;
  Response response;
  bool too_large = false;
  bool stopped_by_reader = false;
  std::string ca_file;
  bool ca_failed = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line starts every reply (also an interim 1xx one): keep the last one's reason.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.reason.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
        reason.remove_suffix(1);
      t->response.reason = std::string(reason);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, n))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > t->limits->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Adds the configured extra CA to OpenSSL's store, next to the system store libcurl loaded.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), t->ca_file.c_str(), nullptr) != 1) {
    t->ca_failed = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Response::status_text() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Result<Client> Client::build(Limits limits) {
  tls::ensure_crypto_provider();
  // Proves that the library can make handles before the caller relies on the client.
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return Error{"cannot create a libcurl handle"};
  return Client(limits);
}

Result<Response> Client::send(const Request& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error{"cannot create a libcurl handle"};
  CURL* c = easy.get();
  Transfer t{&limits_, &request, {}, false, false, settings::service().extra_ca_file, false};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (limits_.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  if (limits_.connect.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  if (limits_.low_speed_bytes > 0 && limits_.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!t.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  }

  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  if (request.json_body) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.bearer) {
    // libcurl builds the header itself, so the token never sits in a header list of ours.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, request.bearer->c_str());
  }

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.too_large) {
    // A failure status is known before its body arrives; an oversized body must not hide it
    // (a 401 still means revoked). The body then holds only its first bytes.
    t.response.status = status;
    if (status != 0 && !t.response.success()) return std::move(t.response);
    return Error{fmt::format("reply body larger than {} bytes", limits_.max_body)};
  }
  if (t.ca_failed) return Error{fmt::format("cannot load the extra CA file {}", t.ca_file)};
  if (rc != CURLE_OK && !(t.stopped_by_reader && rc == CURLE_WRITE_ERROR)) {
    std::string detail = error_buffer[0] != 0 ? error_buffer : curl_easy_strerror(rc);
    return Error{detail};
  }
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace ombrix::httpclient
