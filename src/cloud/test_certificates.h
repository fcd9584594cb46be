// For the cloud tests: certificates made at test time with the openssl tool,
// in a directory of their own removed when the object ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/format.h"

namespace cloud::testing {

// A CA ("ca.pem", and "cadir/" holding it under its subject hash, as a
// certificate directory does), two server certificates signed by it, one for
// localhost and 127.0.0.1 ("local.pem", "local.key") and one for another name
// only ("other.pem", "other.key"), and an unrelated CA ("other-ca.pem").
class TestCertificates {
 public:
  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cloud-test-certificates-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::string script = core::Sprintf(
        "set -e; cd %s\n"
        "for ca in ca other-ca; do\n"
        "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key -out $ca.pem "
        "-days 2 -subj /CN=test-$ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign\n"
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
        "done\n",
        dir_);
    std::string path = dir_ + "/make.sh";
    std::ofstream(path) << script;
    ok_ = std::system(("sh " + path + " >/dev/null 2>&1").c_str()) == 0;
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

}  // namespace cloud::testing
