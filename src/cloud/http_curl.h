// The libcurl functions the HTTP transport uses, loaded with dlopen on the
// first request so that runs which send none (--version, --help) never map
// libcurl and the many libraries it needs. The table is typed from the curl
// headers' prototypes; the program does not link libcurl.
#pragma once

#include <curl/curl.h>

#include "core/result.h"

namespace cloud {

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded and initialised once per process. A missing library,
// function or a version too old is a FAILED_PRECONDITION error naming the
// library, the same on every call.
core::Result<const CurlLibrary*> LoadCurlLibrary();

}  // namespace cloud
