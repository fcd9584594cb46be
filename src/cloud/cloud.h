// Init of the cloud access layer (transport, credentials, REST clients and the
// key-management client).
#pragma once

namespace cloud {

void InitCloud();

}  // namespace cloud
