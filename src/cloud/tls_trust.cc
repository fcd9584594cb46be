// The trust setting of the cloud clients and the anchors it gives, read with
// the program's own OpenSSL the way OpenSSL's file and directory lookups read
// them for libcurl.
#include "cloud/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "cloud/http_curl.h"
#include "core/env.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

constexpr size_t kHashDigits = 8;

core::Error Unloadable(const std::string& reason) {
  return status::Error(status::kUnavailable, "could not load the trusted certificates: " + reason);
}

// "<8 lower-case hex digits>.<decimal>", the names the directory lookup asks for.
bool IsHashName(std::string_view name) {
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < kHashDigits && !digit && !(c >= 'a' && c <= 'f')) return false;
    if (i > kHashDigits && !digit) return false;
  }
  return true;
}

// Calls `take` with each certificate of the PEM file at `path` (trusted
// certificate blocks included). Returns how many certificates and revocation
// lists it holds, or -1 when it cannot be opened or read.
int ReadPem(const std::string& path, const std::function<void(X509*)>& take) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  auto free_infos = [](STACK_OF(X509_INFO)* infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); };
  // An empty pass phrase: an encrypted key in the file never asks for one.
  std::unique_ptr<STACK_OF(X509_INFO), decltype(free_infos)> infos(
      in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr, free_infos);
  // Failures leave nothing in this thread's OpenSSL error queue, which gRPC
  // and libcurl read after their own calls.
  ERR_clear_error();
  if (!infos) return -1;
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      take(info->x509);
      ++count;
    }
    if (info->crl != nullptr) ++count;
  }
  return count;
}

// The anchors found, each once, as PEM text. A certificate that came with
// trust settings (a "TRUSTED CERTIFICATE" block) is written with them: the
// channel reads them back and verifies with OpenSSL, as the transport does,
// so it trusts the certificate for a TLS server exactly when the transport
// does (not when the settings reject serverAuth, or name purposes without
// it), wherever the certificate stands in a chain. Of two copies of one
// certificate the first counts, settings and all, as in OpenSSL's store.
class Anchors {
 public:
  void Add(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) return;
    const bool fresh = seen_.emplace(reinterpret_cast<const char*>(der), static_cast<size_t>(size)).second;
    OPENSSL_free(der);
    if (!fresh) return;
    // The certificate with its settings encodes longer than without.
    const bool settings = i2d_X509_AUX(certificate, nullptr) > size;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    const int written =
        out ? (settings ? PEM_write_bio_X509_AUX(out.get(), certificate) : PEM_write_bio_X509(out.get(), certificate))
            : 0;
    if (written != 1) return;
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length > 0) pem_.append(data, static_cast<size_t>(length));
  }
  bool empty() const { return pem_.empty(); }
  const std::string& pem() const { return pem_; }

 private:
  std::set<std::string> seen_;  // DER of each certificate taken
  std::string pem_;
};

// The certificates of one directory, as the directory lookup finds them: for
// each subject hash named in it, "<hash>.0", "<hash>.1", ... until a number
// is missing or unreadable, each certificate whose subject has that hash. A
// directory that cannot be listed gives none.
void AddDirectory(const std::string& dir, Anchors& anchors) {
  std::error_code ec;
  std::set<std::string> hashes;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsHashName(name)) hashes.insert(name.substr(0, kHashDigits));
  }
  for (const std::string& hash : hashes) {
    const unsigned long want = std::strtoul(hash.c_str(), nullptr, 16);
    for (int n = 0;; ++n) {
      const std::string path = core::Sprintf("%s/%s.%d", dir, hash, n);
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) break;
      const int read = ReadPem(path, [&](X509* certificate) {
        if (X509_subject_name_hash(certificate) == want) anchors.Add(certificate);
      });
      if (read <= 0) break;
    }
  }
}

// The CA file and directory libcurl was built with.
core::Result<TrustLocations> BuiltInTrust() {
  core::Result<const CurlLibrary*> loaded = LoadCurlLibrary();
  if (!loaded.ok()) return loaded.error();
  const CurlLibrary& curl = **loaded;
  CURL* easy = curl.easy_init();
  if (easy == nullptr) return status::Error(status::kUnavailable, "libcurl could not make a handle");
  char* file = nullptr;
  char* dir = nullptr;
  curl.easy_getinfo(easy, CURLINFO_CAINFO, &file);
  curl.easy_getinfo(easy, CURLINFO_CAPATH, &dir);
  TrustLocations built_in{file != nullptr ? file : "", dir != nullptr ? dir : ""};
  curl.easy_cleanup(easy);
  return built_in;
}

}  // namespace

TrustLocations ConfiguredTrust() {
  TrustLocations trust{core::Getenv("SSL_CERT_FILE"), core::Getenv("SSL_CERT_DIR")};
  if (trust.file.empty()) trust.file = core::Getenv("CURL_CA_BUNDLE");
  return trust;
}

core::Result<TrustLocations> TlsTrust() {
  TrustLocations configured = ConfiguredTrust();
  if (!configured.file.empty() || !configured.dir.empty()) return configured;
  static const auto* built_in = new core::Result<TrustLocations>(BuiltInTrust());
  return *built_in;
}

core::Result<std::string> TrustedCertificatesPem(const TrustLocations& trust) {
  Anchors anchors;
  if (!trust.file.empty() && ReadPem(trust.file, [&](X509* certificate) { anchors.Add(certificate); }) <= 0) {
    return Unloadable("error setting certificate file: " + trust.file);
  }
  std::string_view dirs = trust.dir;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) AddDirectory(std::string(dir), anchors);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  if (anchors.empty()) {
    return Unloadable(core::Sprintf("no certificate in the file %q or the directories %q", trust.file, trust.dir));
  }
  return anchors.pem();
}

}  // namespace cloud
