#include "netlib.hpp"

#include "child_process.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "tls.hpp"

#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <vector>

namespace ombrix::netlib {
namespace {

using Entry = const Api* (*)(const Host*);

struct Opened {
  std::once_flag once;
  const Api* api = nullptr;
  std::string error;
};

// Never destroyed: a thread may still call into the library while the process ends.
Opened& opened() {
  static auto* o = new Opened;
  return *o;
}

const Host& host() {
  static const Host h{&log_line, &settings::service};
  return h;
}

void open_once(Opened& o) {
  // Found through the program's run path: beside the installed program, in the build folder for
  // the build's programs. Its own names stay local, so nothing of it stands in for another's.
  void* handle = ::dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    o.error = std::string("cannot load ") + kLibraryFile + ": " + (why != nullptr ? why : "unknown error");
    // A dlopen that a sanitizer's run-time makes on the program's behalf searches that
    // run-time's path, not the program's: the program's folders are tried by name.
    for (const auto& folder : child_process::run_path_folders()) {
      handle = ::dlopen((folder + "/" + kLibraryFile).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
    }
    if (handle == nullptr) return;
  }
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntryPoint));
  if (entry == nullptr) {
    o.error = std::string(kLibraryFile) + " has no " + kEntryPoint;
    return;
  }
  const Api* table = entry(&host());
  if (table == nullptr || table->size != sizeof(Api) || table->version == nullptr ||
      table->version != build::package_version) {
    o.error = std::string(kLibraryFile) + " belongs to another build of the program";
    return;
  }
  o.api = table;
}

}  // namespace

Status open() {
  Opened& o = opened();
  std::call_once(o.once, [&o] { open_once(o); });
  if (o.api == nullptr) return Error{o.error};
  return {};
}

const Api& api() {
  if (Status s = open(); !s) fatal(s.error());
  return *opened().api;
}

bool is_open() { return ::dlopen(kLibraryFile, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

}  // namespace ombrix::netlib

// The program's side of every function the library provides: a call through the table.

namespace ombrix::httpclient {

Result<Client> Client::build(Limits limits) { return netlib::api().build_client(limits); }
Result<Response> Client::send(const Request& request) const { return netlib::api().send(*this, request); }
Client Client::with_limits(Limits limits) const { return netlib::api().with_limits(*this, limits); }
std::size_t Client::handles_made() const { return netlib::api().handles_made(*this); }
Result<Client> KeptClient::get() { return netlib::api().kept_get(*this); }
std::string_view reason_phrase(long status) { return netlib::api().reason_phrase(status); }
std::string Response::status_text() const { return netlib::api().status_text(*this); }

}  // namespace ombrix::httpclient

namespace ombrix {

std::optional<Url> Url::parse(std::string_view text) { return netlib::api().parse_url(text); }
std::string percent_encode(std::string_view value) { return netlib::api().percent_encode(value); }
std::string form_encode(std::string_view value) { return netlib::api().form_encode(value); }
std::string percent_decode(std::string_view value) { return netlib::api().percent_decode(value); }
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  return netlib::api().parse_form(query);
}

}  // namespace ombrix

namespace ombrix::tls {

void ensure_crypto_provider() { netlib::api().ensure_crypto_provider(); }

}  // namespace ombrix::tls
