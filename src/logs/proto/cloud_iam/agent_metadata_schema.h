// Registration of the agent metadata schema (logs.proto.cloud_iam).
#pragma once

namespace logs::proto::cloud_iam {

// Registers agent_metadata.proto, after the data-policy annotations.
void InitAgentMetadataSchema();

}  // namespace logs::proto::cloud_iam
