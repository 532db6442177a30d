#pragma once
// A shared library opened on first use rather than by the dynamic loader at start. Every library
// loaded at start costs a symbol lookup for each symbol it imports, on every start of the program,
// so the libraries only some commands need (the network stack, the keyring, desktop toasts) are
// opened when they are first called, and their functions are reached through pointers.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace kelm {

class SharedLibrary {
 public:
  // Opens the library by its soname, the one the build was compiled against: another major
  // version has another interface, so nothing else is tried. The library stays loaded for the
  // life of the process. `what` says what the library is for, `package` the Debian package that
  // brings it: "the network library (libcurl.so.4) could not be loaded: <why>; install Debian's
  // libcurl4 package".
  static Result<SharedLibrary> open(const char* soname, std::string_view what,
                                    std::string_view package);

  // Sets the slot to the library's function of that name; false when the library has none.
  template <typename Function>
  bool find(const char* name, Function& slot) const {
    slot = reinterpret_cast<Function>(symbol(name));
    return slot != nullptr;
  }

  // The sentence for a library that lacks a function the program calls.
  std::string too_old() const;

 private:
  SharedLibrary(void* handle, std::string soname, std::string what, std::string package)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)),
        package_(std::move(package)) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string soname_;
  std::string what_;
  std::string package_;
};

// The functions of a library, found by `open` the first time they are asked for and kept for the
// life of the process; every later call gives the same answer, the functions or the sentence
// saying why they could not be had.
template <typename Functions, Result<Functions> (*open)()>
Result<const Functions*> functions_once() {
  static std::once_flag once;
  static Result<Functions> opened = fail("the library was not opened");
  std::call_once(once, [] { opened = open(); });
  if (!opened) return fail(opened.error());
  return &*opened;
}

}  // namespace kelm
