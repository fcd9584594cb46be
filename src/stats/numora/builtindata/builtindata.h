// The built-in stats tag metadata that comes with the program: which tag keys
// exist, their key IDs and settings. Decoded at start-up into the key-to-ID
// table; the stats tag component decodes it again for its by-ID table.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "stats/numora/proto/key_id.pb.h"
#include "stats/numora/proto/tag_metadata.pb.h"

namespace builtindata {

// Decompresses and decodes the built-in metadata; each call decodes anew.
core::Result<stats_numora::TagMetadataCollection> TagMetadata();

// The key ID of a tag key, and whether the table has the key (0 and false
// when it has not).
std::pair<stats_numora::key_id_internal::KeyId, bool> KeyID(std::string_view key);

// Registers the schemas, then decodes the built-in metadata and fills the
// key-to-ID table; metadata that cannot be read ends the process (status 1).
void InitBuiltinData();

namespace internal {

// Decompresses a gzip stream and decodes the collection it holds.
core::Result<stats_numora::TagMetadataCollection> DecodeTagMetadata(std::string_view compressed);

// The first decoding step of start-up: fills the key-to-ID table from
// `compressed`, or writes the FATAL record "Cannot read Numora tag metadata:"
// followed by the error and ends the process with status 1.
void FillKeyIDMap(std::string_view compressed);

}  // namespace internal
}  // namespace builtindata
