// The REST services of the stand-in, each answering the requests the setup
// command sends to that service, with the service's own errors.
#pragma once

#include "rest_frame.h"

namespace standin {

RestService ServiceUsageService();
RestService StorageService();
RestService IamService();
RestService ResourceManagerService();
RestService StorageTransferService();
RestService ApplianceService();
RestService OAuthService();

}  // namespace standin
