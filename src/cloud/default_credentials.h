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

// A cached token source for `scopes` (the cloud-platform scope when empty).
// A credentials file that cannot be read or understood is an error here; the
// hosted token service is not asked until the first token is needed.
core::Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const Endpoints& endpoints,
                                                                  std::vector<std::string> scopes,
                                                                  std::shared_ptr<HttpTransport> transport);

}  // namespace cloud
