#pragma once

#include <curl/curl.h>

#include "core/result.h"

namespace kelm::net {

// The libcurl functions the HTTP client calls. The library is opened on the first request rather
// than by the dynamic loader at start: with the TLS, Kerberos, LDAP and SSH libraries behind it,
// loading it costs more than the rest of the program's start together, and most short
// command-line calls make no request at all.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
};

// The library, opened and started (curl_global_init) once for the process; the same answer every
// time after, or the sentence saying why it could not be.
Result<const CurlLibrary*> curl_library();

}  // namespace kelm::net
