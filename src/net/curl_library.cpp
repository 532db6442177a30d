#include "net/curl_library.h"

#include <string>

#include "core/shared_library.h"

namespace kelm::net {
namespace {

Result<CurlLibrary> open_curl() {
  CurlLibrary library;
  KELM_TRY(const SharedLibrary curl,
           SharedLibrary::open("libcurl.so.4", "the network library", "libcurl4"));
  const bool found = curl.find("curl_global_init", library.global_init) &&
                     curl.find("curl_easy_init", library.easy_init) &&
                     curl.find("curl_easy_setopt", library.easy_setopt) &&
                     curl.find("curl_easy_getinfo", library.easy_getinfo) &&
                     curl.find("curl_easy_cleanup", library.easy_cleanup) &&
                     curl.find("curl_easy_strerror", library.easy_strerror) &&
                     curl.find("curl_slist_append", library.slist_append) &&
                     curl.find("curl_slist_free_all", library.slist_free_all) &&
                     curl.find("curl_multi_init", library.multi_init) &&
                     curl.find("curl_multi_add_handle", library.multi_add_handle) &&
                     curl.find("curl_multi_remove_handle", library.multi_remove_handle) &&
                     curl.find("curl_multi_perform", library.multi_perform) &&
                     curl.find("curl_multi_poll", library.multi_poll) &&
                     curl.find("curl_multi_info_read", library.multi_info_read) &&
                     curl.find("curl_multi_cleanup", library.multi_cleanup) &&
                     curl.find("curl_share_init", library.share_init) &&
                     curl.find("curl_share_setopt", library.share_setopt) &&
                     curl.find("curl_share_cleanup", library.share_cleanup);
  if (!found) return fail(curl.too_old());
  if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("the network library could not start: ") + library.easy_strerror(code));
  }
  return library;
}

}  // namespace

Result<const CurlLibrary*> curl_library() { return functions_once<CurlLibrary, open_curl>(); }

}  // namespace kelm::net
