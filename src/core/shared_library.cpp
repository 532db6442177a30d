#include "core/shared_library.h"

#include <dlfcn.h>

namespace kelm {

Result<SharedLibrary> SharedLibrary::open(const char* soname, std::string_view what,
                                          std::string_view package) {
  // Never closed: the libraries keep global state for the life of the process.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string(what) + " (" + soname + ") could not be loaded: " +
                (why != nullptr ? why : "unknown reason") + "; install Debian's " +
                std::string(package) + " package");
  }
  return SharedLibrary(handle, soname, std::string(what), std::string(package));
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

std::string SharedLibrary::too_old() const {
  return what_ + " (" + soname_ + ") is older than this program needs; update Debian's " +
         package_ + " package";
}

}  // namespace kelm
