// Registration of the access metadata schema (aap).
#pragma once

namespace aap {

// Registers access_metadata.proto after the authorization info it extends;
// number 7 of AdminAccessControlAuthorizationInfo then decodes as
// AccessMetadata.
void InitAccessMetadataSchema();

}  // namespace aap
