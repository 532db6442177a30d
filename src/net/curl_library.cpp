#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kelm::net {
namespace {

// The soname the build was linked against before; a different major version would have a
// different interface, so nothing else is tried.
constexpr const char* kSoname = "libcurl.so.4";

template <typename Function>
bool find(void* handle, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(dlsym(handle, name));
  return slot != nullptr;
}

Result<const CurlLibrary*> open_curl() {
  static CurlLibrary library;
  // Never closed: curl keeps global state for the life of the process.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("the network library (") + kSoname + ") could not be loaded: " +
                (why != nullptr ? why : "unknown reason") + "; install Debian's libcurl4 package");
  }
  const bool found = find(handle, "curl_global_init", library.global_init) &&
                     find(handle, "curl_easy_init", library.easy_init) &&
                     find(handle, "curl_easy_setopt", library.easy_setopt) &&
                     find(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                     find(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                     find(handle, "curl_easy_strerror", library.easy_strerror) &&
                     find(handle, "curl_slist_append", library.slist_append) &&
                     find(handle, "curl_slist_free_all", library.slist_free_all) &&
                     find(handle, "curl_multi_init", library.multi_init) &&
                     find(handle, "curl_multi_add_handle", library.multi_add_handle) &&
                     find(handle, "curl_multi_remove_handle", library.multi_remove_handle) &&
                     find(handle, "curl_multi_perform", library.multi_perform) &&
                     find(handle, "curl_multi_poll", library.multi_poll) &&
                     find(handle, "curl_multi_info_read", library.multi_info_read) &&
                     find(handle, "curl_multi_cleanup", library.multi_cleanup) &&
                     find(handle, "curl_share_init", library.share_init) &&
                     find(handle, "curl_share_setopt", library.share_setopt) &&
                     find(handle, "curl_share_cleanup", library.share_cleanup);
  if (!found) {
    return fail(std::string("the network library (") + kSoname +
                ") is older than this program needs; update Debian's libcurl4 package");
  }
  if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("the network library could not start: ") + library.easy_strerror(code));
  }
  return &library;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  static Result<const CurlLibrary*> opened = fail("the network library was not opened");
  std::call_once(once, [] { opened = open_curl(); });
  return opened;
}

}  // namespace kelm::net
