// For the cloud tests: certificates made at test time with the openssl tool,
// in a directory of their own removed when the object ends, and the forms a
// trust setting gives them (trusted-certificate blocks, hashed names).
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/format.h"

namespace cloud::testing {

// The certificate of the PEM file `path`.
inline std::unique_ptr<X509, decltype(&X509_free)> ReadCertificate(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  return {in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free};
}

// A CA ("ca.pem", and "cadir/" holding it under its subject hash, as a
// certificate directory does), two server certificates signed by it, one for
// localhost and 127.0.0.1 ("local.pem", "local.key") and one for another name
// only ("other.pem", "other.key"), an intermediate CA signed by the CA
// ("int.pem") with the chain of a server certificate it signed for the same
// names and key as "local.pem" ("local-int-chain.pem": the server's
// certificate, then the intermediate), an unrelated CA ("other-ca.pem"),
// another CA under the CA's own name with a key of its own ("same-name-ca.pem",
// as an authority renewed with a new key), the same under the intermediate's
// name ("same-name-int.pem") and under the CA's name in capitals
// ("capitals-ca.pem": one name to OpenSSL's store), copies of the CA that
// expired days ago ("ca-expired.pem") and that become valid in days
// ("ca-not-yet-valid.pem"), and a revocation list the CA signed
// ("ca-crl.pem").
class TestCertificates {
 public:
  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cloud-test-certificates-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::string script = core::Sprintf(
        "set -e; cd %s\n"
        "for ca in ca:test-ca other-ca:test-other-ca same-name-ca:test-ca same-name-int:test-int "
        "capitals-ca:TEST-CA; do\n"
        "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ${ca%%:*}.key "
        "-out ${ca%%:*}.pem -days 2 -subj /CN=${ca#*:} -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=keyCertSign\n"
        "done\n"
        "mkdir cadir; cp ca.pem cadir/$(openssl x509 -hash -noout -in ca.pem).0\n"
        "for name in local other; do\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key -out $name.csr "
        "-subj /CN=$name\n"
        "done\n"
        "echo subjectAltName=DNS:localhost,IP:127.0.0.1 > local.ext\n"
        "echo subjectAltName=DNS:other.example > other.ext\n"
        "for name in local other; do\n"
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $name.ext "
        "-out $name.pem\n"
        "done\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout int.key -out int.csr "
        "-subj /CN=test-int\n"
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n' > int.ext\n"
        "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile int.ext -out int.pem\n"
        "openssl x509 -req -in local.csr -CA int.pem -CAkey int.key -CAcreateserial -days 2 -extfile local.ext "
        "-out local-int.pem\n"
        "cat local-int.pem int.pem > local-int-chain.pem\n"
        "mkdir crl-db; : > crl-db/index.txt; echo 01 > crl-db/crlnumber\n"
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=crl-db/index.txt\\ncrlnumber=crl-db/crlnumber\\n"
        "default_md=sha256\\ndefault_crl_days=2\\n' > crl.cnf\n"
        "openssl ca -config crl.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca-crl.pem\n",
        dir_);
    std::string path = dir_ + "/make.sh";
    std::ofstream(path) << script;
    ok_ = std::system(("sh " + path + " >/dev/null 2>&1").c_str()) == 0 &&
          WriteCopyValidBetween("ca", -10 * kDay, -5 * kDay, "ca-expired.pem") &&
          WriteCopyValidBetween("ca", 5 * kDay, 10 * kDay, "ca-not-yet-valid.pem");
  }
  // A forked child that ends through exit() leaves the directory to the
  // process that made it.
  ~TestCertificates() {
    if (getpid() == owner_) std::filesystem::remove_all(dir_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  static constexpr long kDay = 24 * 60 * 60;

  // Writes `out`, a copy of the self-signed "<ca>.pem" (name, key and
  // extensions kept) signed again with "<ca>.key", valid from `from` to `to`
  // seconds after now.
  bool WriteCopyValidBetween(const std::string& ca, long from, long to, const std::string& out) const {
    auto certificate = ReadCertificate(File(ca + ".pem"));
    std::unique_ptr<BIO, decltype(&BIO_free)> key_in(BIO_new_file(File(ca + ".key").c_str(), "r"), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!certificate || !key) return false;
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), from) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), to) == nullptr ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
      return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> written(BIO_new_file(File(out).c_str(), "w"), &BIO_free);
    return written && PEM_write_bio_X509(written.get(), certificate.get()) == 1;
  }

  std::string dir_;
  bool ok_ = false;
  pid_t owner_ = getpid();
};

// One set for the whole test process (making one costs a dozen runs of the
// openssl tool), made on first use and removed when the process ends.
inline const TestCertificates& SharedTestCertificates() {
  static const TestCertificates certificates;
  return certificates;
}

// The certificate of the PEM file `path` as OpenSSL's trusted-certificate
// block ("-----BEGIN TRUSTED CERTIFICATE-----"), its trust settings naming the
// purposes (NID_server_auth, ...) `trusted` and `rejected`; with neither, the
// block carries only a name. Empty when the file holds no certificate.
inline std::string TrustedCertificateBlock(const std::string& path, const std::vector<int>& trusted,
                                           const std::vector<int>& rejected) {
  auto certificate = ReadCertificate(path);
  if (!certificate) return "";
  for (int purpose : trusted) X509_add1_trust_object(certificate.get(), OBJ_nid2obj(purpose));
  for (int purpose : rejected) X509_add1_reject_object(certificate.get(), OBJ_nid2obj(purpose));
  if (trusted.empty() && rejected.empty()) {
    X509_alias_set1(certificate.get(), reinterpret_cast<const unsigned char*>("test"), 4);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509_AUX(out.get(), certificate.get()) != 1) return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

// The hash of the subject of the certificate in `path` (8 hex digits), the
// stem of its names in a certificate directory; empty when the file holds none.
inline std::string SubjectHash(const std::string& path) {
  auto certificate = ReadCertificate(path);
  return certificate ? core::Sprintf("%08x", X509_subject_name_hash(certificate.get())) : "";
}

}  // namespace cloud::testing
