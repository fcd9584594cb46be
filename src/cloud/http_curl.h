// The libcurl functions the HTTP transport uses, loaded with dlopen on the
// first request so that runs which send none (--version, --help) never map
// libcurl and the many libraries it needs. The table is typed from the curl
// headers' prototypes; the program does not link libcurl.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/result.h"

namespace cloud {

// Functions of the OpenSSL that libcurl itself loads (not the program's own
// copy), for the trust the transport reads once and copies into each of
// libcurl's TLS contexts.
struct CurlOpenSsl {
  decltype(&X509_STORE_new) store_new;
  decltype(&X509_STORE_free) store_free;
  decltype(&X509_STORE_load_file) store_load_file;
  decltype(&X509_STORE_load_path) store_load_path;
  decltype(&X509_STORE_set_flags) store_set_flags;
  decltype(&X509_STORE_get0_objects) store_objects;
  decltype(&X509_STORE_add_cert) store_add_cert;
  decltype(&X509_STORE_add_crl) store_add_crl;
  decltype(&X509_OBJECT_get_type) object_type;
  decltype(&X509_OBJECT_get0_X509) object_certificate;
  decltype(&X509_OBJECT_get0_X509_CRL) object_crl;
  decltype(&OPENSSL_sk_num) stack_size;
  decltype(&OPENSSL_sk_value) stack_value;
  decltype(&SSL_CTX_get_cert_store) context_store;
  decltype(&X509_check_purpose) check_purpose;
};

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
  // Null unless libcurl runs on OpenSSL and every function above was found.
  const CurlOpenSsl* openssl = nullptr;
};

// The library, loaded and initialised once per process. A missing library,
// function or a version too old is a FAILED_PRECONDITION error naming the
// library, the same on every call.
core::Result<const CurlLibrary*> LoadCurlLibrary();

}  // namespace cloud
