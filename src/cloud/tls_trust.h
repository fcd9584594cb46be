// The certificates that verify a cloud service's TLS certificate: one setting
// for the REST transport (through libcurl) and the key-management channel
// (through gRPC), so that both trust exactly the same authorities.
#pragma once

#include <string>

#include "core/result.h"

namespace cloud {

struct TrustLocations {
  // A PEM file of certificates (and revocation lists); empty: none.
  std::string file;
  // Directories, separated by ":", of certificates stored under the hash of
  // their subject ("<8 hex digits>.<n>"); empty: none.
  std::string dir;
};

// SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR, as set now; both empty
// when none is set.
TrustLocations ConfiguredTrust();

// The configured trust, or when none is configured the CA file and directory
// libcurl was built with (both empty when it does not tell). An error when
// libcurl cannot be loaded.
core::Result<TrustLocations> TlsTrust();

// The anchors a verifier given `trust` finds, as PEM text, looked up as
// OpenSSL's store does for libcurl: every certificate of the file; then for
// each subject the file does not give, those of the first directory (in the
// list's order) that gives it under a name its subject's hash gives
// ("<hash>.0", "<hash>.1", ... up to the first missing name, or one that
// gives no certificate), each once (its first copy). A subject of the file or
// of an earlier directory is not taken again from a later one, nor is one
// whose certificates a copy filed under another subject's hash may stand in
// for (and that copy is never taken). A certificate read from OpenSSL's
// trusted-certificate block keeps its trust settings (a "TRUSTED
// CERTIFICATE" block again), so that a verifier reading them, as OpenSSL's
// does, trusts it for a TLS server exactly when the transport does.
// An unreadable file, or one with no certificate, is an UNAVAILABLE error
// with the transport's words ("could not load the trusted certificates: error
// setting certificate file: <file>"), and so is a setting that gives no
// certificate at all.
core::Result<std::string> TrustedCertificatesPem(const TrustLocations& trust);

}  // namespace cloud
