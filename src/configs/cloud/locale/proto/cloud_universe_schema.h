// Registration of the cloud-universe description (configs.cloud.universe).
#pragma once

namespace configs::cloud::universe {

// Registers cloud_universe.proto.
void InitCloudUniverseSchema();

}  // namespace configs::cloud::universe
