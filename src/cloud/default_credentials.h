// Default credentials of the environment: the credentials file named by
// VELMOR_APPLICATION_CREDENTIALS, else the per-user file of the command-line
// tool, else the hosted environment's token service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/endpoints.h"
#include "cloud/http_transport.h"
#include "cloud/token.h"

namespace cloud {

// "<home>/.config/velctl/application_default_credentials.json"
std::string UserCredentialsPath(std::string_view home);

// The largest credentials file read: a real one is a few kilobytes.
inline constexpr size_t kMaxCredentialsFileBytes = 1 << 20;

// The text of the credentials file `path`: a regular file of at most
// kMaxCredentialsFileBytes. Anything else (a device, a FIFO, a directory, a
// larger file) is an error naming the file, and nothing more is read.
core::Result<std::string> ReadCredentialsFile(const std::string& path);

// The token source the credentials `text` (read from `path`, named in errors)
// describe: a service-account key or an authorized user. Any other text is an
// error; nothing is sent.
core::Result<std::unique_ptr<TokenSource>> CredentialsFromText(std::string_view text, const std::string& path,
                                                               const Endpoints& endpoints,
                                                               const std::vector<std::string>& scopes,
                                                               std::shared_ptr<HttpTransport> transport);

// A cached token source for `scopes` (the cloud-platform scope when empty).
// A credentials file that cannot be read or understood is an error here; the
// hosted token service is not asked until the first token is needed.
core::Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const Endpoints& endpoints,
                                                                  std::vector<std::string> scopes,
                                                                  std::shared_ptr<HttpTransport> transport);

}  // namespace cloud
