// Registration of the in-process markers (privacy.context.InProcessMetadata).
#pragma once

namespace privacy::context {

// Registers in_process_metadata.proto after the files it imports.
void InitInProcessMetadataSchema();

}  // namespace privacy::context
