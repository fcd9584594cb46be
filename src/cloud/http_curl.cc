// Loading of libcurl at run time.
#include "cloud/http_curl.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

constexpr char kLibraryName[] = "libcurl.so.4";
// 7.80.0 brought the pre-request callback that keeps a request that is not
// idempotent from being sent twice.
constexpr unsigned kMinimumVersion = 0x075000;

core::Error Missing(std::string_view reason) {
  return status::Error(status::kFailedPrecondition,
                       core::Sprintf("HTTPS needs %s (Debian package libcurl4): %s", kLibraryName, reason));
}

template <typename F>
bool Bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

core::Result<const CurlLibrary*> Load() {
  // RTLD_LOCAL: the library's symbols, and those of the OpenSSL it brings,
  // stay out of the program's global scope.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Missing(reason != nullptr ? reason : "cannot be loaded");
  }
  static CurlLibrary library;  // never unloaded: connections may outlive any one transport
  std::string missing;
  Bind(handle, "curl_global_init", library.global_init, missing);
  Bind(handle, "curl_version_info", library.version_info, missing);
  Bind(handle, "curl_easy_init", library.easy_init, missing);
  Bind(handle, "curl_easy_reset", library.easy_reset, missing);
  Bind(handle, "curl_easy_setopt", library.easy_setopt, missing);
  Bind(handle, "curl_easy_getinfo", library.easy_getinfo, missing);
  Bind(handle, "curl_easy_strerror", library.easy_strerror, missing);
  Bind(handle, "curl_easy_cleanup", library.easy_cleanup, missing);
  Bind(handle, "curl_multi_init", library.multi_init, missing);
  Bind(handle, "curl_multi_add_handle", library.multi_add_handle, missing);
  Bind(handle, "curl_multi_remove_handle", library.multi_remove_handle, missing);
  Bind(handle, "curl_multi_perform", library.multi_perform, missing);
  Bind(handle, "curl_multi_poll", library.multi_poll, missing);
  Bind(handle, "curl_multi_info_read", library.multi_info_read, missing);
  Bind(handle, "curl_multi_cleanup", library.multi_cleanup, missing);
  Bind(handle, "curl_slist_append", library.slist_append, missing);
  Bind(handle, "curl_slist_free_all", library.slist_free_all, missing);
  if (!missing.empty()) return Missing(core::Sprintf("it has no function %s", missing));
  const curl_version_info_data* version = library.version_info(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < kMinimumVersion) {
    return Missing(core::Sprintf("version %s is too old, 7.80.0 or later is needed",
                                 version != nullptr ? version->version : "unknown"));
  }
  if ((version->features & CURL_VERSION_SSL) == 0) return Missing("it was built without TLS");
  const bool on_openssl = version->ssl_version != nullptr && std::string_view(version->ssl_version).starts_with("OpenSSL/");
  if (on_openssl) {
    // The OpenSSL libcurl brings would free all of its state in a handler at
    // the process's exit, work the exit does not need (the system takes the
    // memory back). Its first initialisation decides; when the library was
    // set up before (it is the program's own in a shared build), it keeps
    // its handler.
    decltype(&OPENSSL_init_crypto) init_crypto = nullptr;
    std::string absent;
    if (Bind(handle, "OPENSSL_init_crypto", init_crypto, absent)) init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  CURLcode rc = library.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Missing(core::Sprintf("initialisation failed: %s", library.easy_strerror(rc)));
  // The OpenSSL libcurl runs on, found through libcurl's own dependencies.
  // Without it the transport leaves reading the trust to libcurl.
  static CurlOpenSsl openssl;
  if (on_openssl) {
    std::string absent;
    Bind(handle, "X509_STORE_new", openssl.store_new, absent);
    Bind(handle, "X509_STORE_free", openssl.store_free, absent);
    Bind(handle, "X509_STORE_load_file", openssl.store_load_file, absent);
    Bind(handle, "X509_STORE_load_path", openssl.store_load_path, absent);
    Bind(handle, "X509_STORE_set_flags", openssl.store_set_flags, absent);
    Bind(handle, "X509_STORE_get0_objects", openssl.store_objects, absent);
    Bind(handle, "X509_STORE_add_cert", openssl.store_add_cert, absent);
    Bind(handle, "X509_STORE_add_crl", openssl.store_add_crl, absent);
    Bind(handle, "X509_OBJECT_get_type", openssl.object_type, absent);
    Bind(handle, "X509_OBJECT_get0_X509", openssl.object_certificate, absent);
    Bind(handle, "X509_OBJECT_get0_X509_CRL", openssl.object_crl, absent);
    Bind(handle, "OPENSSL_sk_num", openssl.stack_size, absent);
    Bind(handle, "OPENSSL_sk_value", openssl.stack_value, absent);
    Bind(handle, "SSL_CTX_get_cert_store", openssl.context_store, absent);
    Bind(handle, "X509_check_purpose", openssl.check_purpose, absent);
    if (absent.empty()) library.openssl = &openssl;
  }
  return &library;
}

}  // namespace

core::Result<const CurlLibrary*> LoadCurlLibrary() {
  static const core::Result<const CurlLibrary*>* loaded = new core::Result<const CurlLibrary*>(Load());
  return *loaded;
}

}  // namespace cloud
