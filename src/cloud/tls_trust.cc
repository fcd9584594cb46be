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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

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

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of the PEM file at `path` read whole, as the file lookup
// reads it: none when it cannot be opened or read, or holds neither a
// certificate nor a revocation list.
std::optional<std::vector<Certificate>> ReadPemFile(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  auto free_infos = [](STACK_OF(X509_INFO)* infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); };
  // An empty pass phrase: an encrypted key in the file never asks for one.
  std::unique_ptr<STACK_OF(X509_INFO), decltype(free_infos)> infos(
      in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr, free_infos);
  // Failures leave nothing in this thread's OpenSSL error queue, which gRPC
  // and libcurl read after their own calls.
  ERR_clear_error();
  if (!infos) return std::nullopt;
  std::vector<Certificate> certificates;
  bool crl = false;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr && X509_up_ref(info->x509) == 1) certificates.emplace_back(info->x509, &X509_free);
    crl = crl || info->crl != nullptr;
  }
  if (certificates.empty() && !crl) return std::nullopt;
  return certificates;
}

// The certificates the directory lookup loads when it asks `dir` for a
// subject of hash `hash`: those of "<hash>.0", "<hash>.1", ... in order, read
// a certificate at a time, up to the first name that is missing or gives no
// certificate; a file whose reading fails after some certificates gives those
// and ends the run. Every certificate read is loaded, whatever its subject.
std::vector<Certificate> ReadHashRun(const std::string& dir, const std::string& hash) {
  std::vector<Certificate> run;
  for (int n = 0;; ++n) {
    const std::string path = core::Sprintf("%s/%s.%d", dir, hash, n);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) break;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!in) break;
    // Errors of this read are taken off the queue again (see ReadPemFile).
    ERR_set_mark();
    int count = 0;
    while (X509* certificate = PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, const_cast<char*>(""))) {
      run.emplace_back(certificate, &X509_free);
      ++count;
    }
    const bool whole = count > 0 && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_pop_to_mark();
    if (!whole) break;
  }
  return run;
}

// The DER of a certificate, without (`settings` false) or with its trust
// settings. A store keeps one copy of a certificate, the first added, with
// its settings.
std::string Encoding(X509* certificate, bool settings) {
  unsigned char* der = nullptr;
  const int size = settings ? i2d_X509_AUX(certificate, &der) : i2d_X509(certificate, &der);
  std::string encoding = size > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(size)) : "";
  OPENSSL_free(der);
  return encoding;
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
    if (!seen_.insert(Encoding(certificate, false)).second) return;
    // The certificate with its settings encodes longer than without.
    const bool settings = i2d_X509_AUX(certificate, nullptr) > i2d_X509(certificate, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    const int written =
        out ? (settings ? PEM_write_bio_X509_AUX(out.get(), certificate) : PEM_write_bio_X509(out.get(), certificate))
            : 0;
    if (written != 1) return;
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length > 0) pem_.append(data, static_cast<size_t>(length));
  }
  const std::string& pem() const { return pem_; }

 private:
  std::set<std::string> seen_;  // DER of each certificate taken
  std::string pem_;
};

// Orders subject names as the store does (their canonical forms: case and
// spacing aside).
struct NameLess {
  bool operator()(const X509_NAME* a, const X509_NAME* b) const { return X509_NAME_cmp(a, b) < 0; }
};

// Copies of a subject's certificates, DER with settings by DER without (the
// first copy of each).
using Copies = std::map<std::string, std::string>;

void AddCopy(Copies& copies, X509* certificate) {
  copies.emplace(Encoding(certificate, false), Encoding(certificate, true));
}

// The anchors a verifier finds in the store libcurl fills from a file and
// directories (OpenSSL's file and hashed-directory lookups). The store holds
// the file's certificates from the start. A subject it lacks is looked up
// when a chain names it: each directory in order loads every certificate
// filed under the subject's hash, up to the first directory after which the
// store holds the subject, so a subject the file or an earlier directory
// gives is never taken from a later one. A certificate filed under another
// subject's hash ("misfiled") is loaded by any lookup of that hash, which a
// chain may or may not cause: it is never an anchor here, and once loaded
// before its own subject is looked up it stands in for that subject's
// certificates, which then are not loaded. Those are anchors only where each
// set of misfiled copies that may stand in for them holds them too.
class Lookup {
 public:
  // The file's certificates; false when it cannot be read or holds none.
  bool ReadFile(const std::string& path) {
    std::optional<std::vector<Certificate>> certificates = ReadPemFile(path);
    if (!certificates) return false;
    for (Certificate& certificate : *certificates) {
      subjects_[X509_get_subject_name(certificate.get())].in_file = true;
      file_.push_back(Keep(std::move(certificate)));
    }
    return true;
  }

  // The runs of each subject hash named in `dir`, the `index`th directory. A
  // directory that cannot be listed gives none.
  void ReadDirectory(int index, const std::string& dir) {
    std::error_code ec;
    std::set<std::string> hashes;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (IsHashName(name)) hashes.insert(name.substr(0, kHashDigits));
    }
    for (const std::string& hash : hashes) ReadRun(index, std::strtoul(hash.c_str(), nullptr, 16), dir, hash);
  }

  // The anchors as PEM text: the file's, then each subject's from its
  // directory that every stand-in set it has holds (the copy there with the
  // same trust settings).
  std::string Pem() {
    for (auto& [hash, loaded] : misfiled_) CloseStandIns(loaded);
    Anchors anchors;
    for (X509* certificate : file_) anchors.Add(certificate);
    std::set<std::string> seen;  // of the directories' certificates, whose first copy counts
    for (X509* certificate : from_directories_) {
      const std::string der = Encoding(certificate, false), with_settings = Encoding(certificate, true);
      if (!seen.insert(der).second) continue;
      bool held = true;
      for (const Copies& stand_ins : subjects_[X509_get_subject_name(certificate)].stand_ins) {
        const auto copy = stand_ins.find(der);
        held = held && copy != stand_ins.end() && copy->second == with_settings;
      }
      if (held) anchors.Add(certificate);
    }
    return anchors.pem();
  }

 private:
  struct Subject {
    bool in_file = false;
    int directory = -1;  // the first directory that gives it
    // The misfiled copies one lookup may have loaded before the subject's
    // own: for each hash, those of the runs up to the first directory where a
    // lookup of that hash can stop.
    std::vector<Copies> stand_ins;
  };
  struct Misfiled {
    Copies copies;
    bool closed = false;
  };
  using MisfiledBySubject = std::map<const X509_NAME*, Misfiled, NameLess>;

  X509* Keep(Certificate certificate) {
    kept_.push_back(std::move(certificate));
    return kept_.back().get();
  }

  void ReadRun(int index, unsigned long hash, const std::string& dir, const std::string& hash_name) {
    bool stops = false;  // the run gives a subject the lookup asks for first here
    MisfiledBySubject& misfiled = misfiled_[hash];
    for (Certificate& read : ReadHashRun(dir, hash_name)) {
      X509* certificate = Keep(std::move(read));
      const X509_NAME* name = X509_get_subject_name(certificate);
      Subject& subject = subjects_[name];
      if (X509_subject_name_hash(certificate) != hash) {
        if (!subject.in_file && !misfiled[name].closed) AddCopy(misfiled[name].copies, certificate);
      } else if (!subject.in_file && (subject.directory == -1 || subject.directory == index)) {
        subject.directory = index;
        from_directories_.push_back(certificate);
        stops = true;
      }
    }
    if (stops) CloseStandIns(misfiled);
  }

  // A lookup of the hash may stop here: what its runs loaded so far is a
  // stand-in set of each subject with misfiled copies among them.
  void CloseStandIns(MisfiledBySubject& misfiled) {
    for (auto& [name, found] : misfiled) {
      if (found.closed) continue;
      subjects_[name].stand_ins.push_back(found.copies);
      found.closed = true;
    }
  }

  std::vector<Certificate> kept_;  // every certificate read; the names below point into them
  std::vector<X509*> file_;
  std::vector<X509*> from_directories_;  // each subject's from its first directory, in lookup order
  std::map<const X509_NAME*, Subject, NameLess> subjects_;
  std::map<unsigned long, MisfiledBySubject> misfiled_;  // by the hash of the run they are in
};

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
  Lookup lookup;
  if (!trust.file.empty() && !lookup.ReadFile(trust.file)) {
    return Unloadable("error setting certificate file: " + trust.file);
  }
  std::string_view dirs = trust.dir;
  for (int index = 0; !dirs.empty(); ++index) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) lookup.ReadDirectory(index, std::string(dir));
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  std::string pem = lookup.Pem();
  if (pem.empty()) {
    return Unloadable(core::Sprintf("no certificate in the file %q or the directories %q", trust.file, trust.dir));
  }
  return pem;
}

}  // namespace cloud
