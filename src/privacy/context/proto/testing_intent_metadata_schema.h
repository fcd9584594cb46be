// Registration of the testing-intent record (privacy.context.TestingIntentMetadata).
#pragma once

namespace privacy::context {

// Registers testing_intent_metadata.proto after the files it imports.
void InitTestingIntentMetadataSchema();

}  // namespace privacy::context
