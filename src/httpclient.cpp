#include "httpclient.hpp"

#include "settings.hpp"
#include "tls.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ombrix::httpclient {
namespace {

struct Transfer {
  const Limits* limits;
  const Request* request;
  Response response;
  bool too_large = false;
  bool stopped_by_reader = false;
  long header_status = 0;  // the status of the reply whose headers are being read
  std::string ca_file;
  bool ca_failed = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts every reply (also an interim 1xx one): keep the last one's reason.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.reason.clear();
    t->header_status = 0;
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      std::string_view rest = line.substr(first + 1);
      long code = 0;
      size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        code = code * 10 + (rest[digits++] - '0');
      if (digits == 3) t->header_status = code;
    }
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
        reason.remove_suffix(1);
      t->response.reason = std::string(reason);
    }
    return n;
  }
  // The empty line that ends a final reply's headers: the status is known, no body byte is read.
  if ((line == "\r\n" || line == "\n") && t->header_status >= 200 && t->request->on_headers) {
    t->response.status = t->header_status;
    if (!t->request->on_headers(t->header_status, t->response.reason)) {
      t->stopped_by_reader = true;
      return 0;
    }
  }
  return n;
}

// Probes an idle connection every 30 s after 60 s of silence and gives up after 4 unanswered
// probes: a peer that vanished is noticed within about three minutes.
int on_socket_keepalive(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int count = 4;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return CURL_SOCKOPT_OK;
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

// The extra CA file's certificates and revocation lists, read once for every connection to come:
// OpenSSL takes longer to read a PEM file than the rest of a resumed TLS set-up. Read again when
// the file at the path is another one or has changed; each new reading is a new generation, and
// what trusted an older one (a connection's store, kept connections and TLS sessions) is not used
// again. Never destroyed (transfers may run while the process ends).
struct ExtraCa {
  std::mutex lock;
  // Guarded by lock.
  std::string path;
  struct stat seen {};
  std::vector<X509*> certs;      // owned
  std::vector<X509_CRL*> crls;   // owned
  std::uint64_t generation = 0;
  // The last store built for a connection: the system store it was built from (a reference held,
  // so that the address stays that store's) and the generation whose certificates it adds.
  X509_STORE* built_from = nullptr;
  X509_STORE* built = nullptr;
  std::uint64_t built_generation = 0;

  void forget() {
    for (X509* c : certs) X509_free(c);
    for (X509_CRL* c : crls) X509_CRL_free(c);
    certs.clear();
    crls.clear();
    path.clear();
  }
  // Reads `file` under lock; false when it holds neither a certificate nor a list.
  bool read(const std::string& file, const struct stat& st) {
    forget();
    ++generation;
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (bio == nullptr) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return false;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && X509_up_ref(info->x509) == 1) certs.push_back(info->x509);
      if (info->crl != nullptr && X509_CRL_up_ref(info->crl) == 1) crls.push_back(info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (certs.empty() && crls.empty()) return false;
    path = file;
    seen = st;
    return true;
  }
  // Brings what is kept up to the file, under lock; false when it cannot be read or holds nothing.
  bool refresh(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (!path.empty()) {
        forget();
        ++generation;
      }
      return false;
    }
    const bool known = path == file && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino &&
                       seen.st_size == st.st_size && seen.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                       seen.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    return known || read(file, st);
  }
  // The generation of the file's content as it is now.
  std::uint64_t current(const std::string& file) {
    std::lock_guard guard(lock);
    (void)refresh(file);
    return generation;
  }
  // Gives the connection's context a store of its own: the system store libcurl set (which
  // libcurl may keep for later connections, so it is never added to) and the file's content.
  // A CA removed from the file is thus gone from the next connection's store.
  bool install(SSL_CTX* ctx, const std::string& file) {
    std::lock_guard guard(lock);
    if (!refresh(file)) return false;
    X509_STORE* system = SSL_CTX_get_cert_store(ctx);
    if (built == nullptr || built_from != system || built_generation != generation) {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) return false;
      bool ok = X509_VERIFY_PARAM_set1(X509_STORE_get0_param(store), X509_STORE_get0_param(system)) == 1;
      X509_STORE_lock(system);
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
      for (int i = 0; ok && i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
        if (X509* c = X509_OBJECT_get0_X509(o)) ok = X509_STORE_add_cert(store, c) == 1;
        if (X509_CRL* c = X509_OBJECT_get0_X509_CRL(o)) ok = ok && X509_STORE_add_crl(store, c) == 1;
      }
      X509_STORE_unlock(system);
      for (X509* c : certs) ok = ok && X509_STORE_add_cert(store, c) == 1;
      for (X509_CRL* c : crls) ok = ok && X509_STORE_add_crl(store, c) == 1;
      if (!ok) {
        X509_STORE_free(store);
        return false;
      }
      if (built != nullptr) X509_STORE_free(built);
      if (built_from != nullptr) X509_STORE_free(built_from);
      X509_STORE_up_ref(system);
      built_from = system;
      built = store;
      built_generation = generation;
    }
    SSL_CTX_set1_cert_store(ctx, built);
    return true;
  }
};

ExtraCa& extra_ca() {
  static auto& kept = *new ExtraCa;
  return kept;
}

// Gives the connection the system store and the configured extra CA.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!extra_ca().install(static_cast<SSL_CTX*>(ssl_ctx), t->ca_file)) {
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

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Response::status_text() const {
  std::string_view phrase = reason.empty() ? reason_phrase(status) : std::string_view(reason);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// The handles kept for a client and its copies. Each handle keeps its own connections and the
// trust store it read (libcurl caches it with the handle); the share adds DNS answers and TLS
// sessions across handles. Connections themselves are not shared: libcurl does not support one
// connection cache used by threads at once.
struct Client::Pool {
  std::mutex idle_lock;
  std::vector<CURL*> idle;  // guarded by idle_lock
  std::atomic<std::size_t> made{0};
  CURLSH* share = nullptr;  // guarded by idle_lock
  // The extra CA file's generation that the idle handles' connections and the share's TLS
  // sessions were trusted under; shares of older ones, kept until the pool ends (a handle in a
  // transfer may still use one). Guarded by idle_lock.
  std::uint64_t ca_generation = 0;
  std::vector<CURLSH*> retired;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) (void)curl_share_cleanup(share);
    for (CURLSH* old : retired) (void)curl_share_cleanup(old);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* make_share() {
    CURLSH* made_share = curl_share_init();
    if (made_share != nullptr) {
      curl_share_setopt(made_share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(made_share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(made_share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(made_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(made_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return made_share;
  }

  // An idle handle, else a new one (null when libcurl cannot make one), and the share to attach
  // it to. Under a newer extra CA generation, the idle handles (their connections) are closed and
  // a new share (without TLS sessions to resume) replaces the old one.
  // `generation` comes back as the one the handle is taken under (a send that read the file
  // before another send read a newer content takes the newer one).
  std::pair<CURL*, CURLSH*> take(std::uint64_t& generation) {
    std::vector<CURL*> stale;
    CURL* h = nullptr;
    CURLSH* current = nullptr;
    {
      std::lock_guard guard(idle_lock);
      if (generation < ca_generation) generation = ca_generation;
      if (generation != ca_generation) {
        ca_generation = generation;
        stale.swap(idle);
        if (share != nullptr) retired.push_back(share);
        share = make_share();
      }
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
      current = share;
    }
    for (CURL* old : stale) curl_easy_cleanup(old);
    if (h == nullptr) {
      h = curl_easy_init();
      if (h != nullptr) made.fetch_add(1);
    }
    return {h, current};
  }
  // False when the handle was taken under an older generation: the caller cleans it up.
  bool give_back(CURL* h, std::uint64_t generation) {
    std::lock_guard guard(idle_lock);
    if (generation != ca_generation) return false;
    idle.push_back(h);
    return true;
  }
};

Result<Client> Client::build(Limits limits) {
  tls::ensure_crypto_provider();
  // Proves that the library can make handles before the caller relies on the client.
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return Error{"cannot create a libcurl handle"};
  std::shared_ptr<Pool> pool;
  if (limits.reuse_connection) {
    pool = std::make_shared<Pool>();
    pool->share = pool->make_share();
    if (const std::string& ca = settings::service().extra_ca_file; !ca.empty())
      pool->ca_generation = extra_ca().current(ca);
    pool->made.fetch_add(1);
    pool->give_back(probe.release(), pool->ca_generation);
  }
  return Client(limits, std::move(pool));
}

Client Client::with_limits(Limits limits) const {
  limits.reuse_connection = pool_ != nullptr;
  return Client(limits, pool_);
}

std::size_t Client::handles_made() const { return pool_ ? pool_->made.load() : 0; }

Result<Response> Client::send(const Request& request) const {
  // A pooled handle for this send: back to the pool when its transfer went through, else
  // cleaned up with its connection.
  struct Lease {
    std::shared_ptr<Pool> pool;
    CURL* handle = nullptr;
    std::uint64_t generation = 0;
    bool keep = false;
    ~Lease() {
      if (handle == nullptr) return;
      // Drops the options that point into this send's stack (error buffer, callbacks' data), and
      // leaves the handle bare for the next send.
      curl_easy_reset(handle);
      if (!keep || !pool->give_back(handle, generation)) curl_easy_cleanup(handle);
    }
  };
  std::unique_ptr<CURL, EasyDeleter> easy;
  Lease lease;
  CURL* c = nullptr;
  const std::string ca_file = settings::service().extra_ca_file;
  if (pool_) {
    lease.pool = pool_;
    // A change of the extra CA file since the pool's connections were trusted retires them.
    lease.generation = ca_file.empty() ? 0 : extra_ca().current(ca_file);
    auto [handle, share] = pool_->take(lease.generation);
    lease.handle = handle;
    if (lease.handle == nullptr) return Error{"cannot create a libcurl handle"};
    c = lease.handle;
    // A pooled handle comes without options: new, or reset when it was given back (its
    // connection and trust store stay).
    if (share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
  } else {
    easy.reset(curl_easy_init());
    if (!easy) return Error{"cannot create a libcurl handle"};
    c = easy.get();
  }
  Transfer t{&limits_, &request, {}, false, false, 0, ca_file, false};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The system store is read from its bundle file only (the hashed folder beside it holds the
  // same certificates): libcurl caches a store read from a file with the handle, but reads a
  // store that also names a folder afresh for every connection.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, pool_ ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (limits_.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  if (limits_.connect.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  if (limits_.low_speed_bytes > 0 && limits_.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  }
  if (limits_.tcp_keepalive) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket_keepalive);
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
  const std::string* body = nullptr;
  if (request.json_body) {
    raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
    body = &*request.json_body;
  } else if (request.raw_body) {
    // A content type with a line break would add a header of its own.
    if (request.raw_body->content_type.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(raw_headers);
      return Error{"content type holds a line break"};
    }
    raw_headers = curl_slist_append(raw_headers, ("Content-Type: " + request.raw_body->content_type).c_str());
    body = &request.raw_body->bytes;
  }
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
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that ended in a transport failure leaves its handle out of the pool, and its
  // connection with it. A stop of our own (a reader, the size cap) has already closed the
  // connection; the handle itself is sound.
  lease.keep = rc == CURLE_OK || t.too_large || (t.stopped_by_reader && rc == CURLE_WRITE_ERROR);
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

Result<Client> KeptClient::get() {
  std::lock_guard guard(kept_.lock);
  if (!kept_.value) {
    auto built = Client::build(limits_);
    if (!built) return Error{built.error()};
    kept_.value = std::move(built.value());
  }
  return *kept_.value;
}

}  // namespace ombrix::httpclient
