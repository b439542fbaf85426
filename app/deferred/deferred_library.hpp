#pragma once

// Libraries the program opens on first use instead of at launch. Each of them (libcurl and what
// it pulls in above all) costs the loader time before main(), and nothing the main window needs
// before it maps calls into them; the program's executable links the forwarding functions in
// this folder in their place (app/CMakeLists.txt), the tests link the libraries themselves.
//
// Threads and locks: no thread of its own. Each library has one once-flag: the first thread to
// call into the library opens it under that flag, and a thread calling in meanwhile waits on it.
// Opening takes only the dynamic loader's lock and runs only the libraries' own initialisers, never
// code of the program, so a caller may hold its own locks while it waits. The handles are never
// closed: the process's end frees them.

#include <dlfcn.h>

#include <mutex>

namespace ombrix::deferred {

class Library {
 public:
  explicit Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of `name` in this library, opening it on the first call. A library or a name
  // that cannot be found ends the program with one line: the build linked against it.
  void* symbol(const char* name);

  const char* soname() const { return soname_; }

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

// The deferred libraries, each opened at most once per process.
Library& curl();
Library& ssl();
Library& crypto();
Library& archive();
Library& sodium();
Library& notify();
Library& indicator();

}  // namespace ombrix::deferred

// Inside a forwarding function: `real` is the library's own `name`, looked up on the first call.
#define OMBRIX_DEFERRED(library, name) \
  static const auto real = reinterpret_cast<decltype(&name)>(::ombrix::deferred::library().symbol(#name))
