#include "deferred_library.hpp"

#include "log.hpp"
#include "ombrix/deferred_sonames.hpp"

#include <string>

namespace ombrix::deferred {

void* Library::symbol(const char* name) {
  std::call_once(opened_, [this] {
    // Its own names stay local: a later library's look-up never lands in it by accident.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      fatal(std::string("cannot load ") + soname_ + ": " + (why != nullptr ? why : "unknown error"));
    }
  });
  // Searches this library and what it needs, never the program: the program's function of the
  // same name is the one calling here.
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) fatal(std::string(soname_) + " has no " + name);
  return address;
}

// Never destroyed: a thread may still call into a library while the process ends.
#define OMBRIX_DEFERRED_LIBRARY(function, soname) \
  Library& function() {                           \
    static auto* library = new Library(soname);   \
    return *library;                              \
  }

OMBRIX_DEFERRED_LIBRARY(curl, soname::kCurl)
OMBRIX_DEFERRED_LIBRARY(ssl, soname::kSsl)
OMBRIX_DEFERRED_LIBRARY(crypto, soname::kCrypto)
OMBRIX_DEFERRED_LIBRARY(archive, soname::kArchive)
OMBRIX_DEFERRED_LIBRARY(sodium, soname::kSodium)
OMBRIX_DEFERRED_LIBRARY(notify, soname::kNotify)
OMBRIX_DEFERRED_LIBRARY(indicator, soname::kIndicator)

}  // namespace ombrix::deferred
