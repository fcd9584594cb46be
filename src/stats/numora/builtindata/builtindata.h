// The built-in stats tag metadata that comes with the program: which tag keys
// exist, their key IDs and settings. The key-to-ID table and the settings the
// start-up check reads are generated at build time and read in place; the
// entries by ID are decoded once, when first needed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "stats/numora/proto/key_id.pb.h"
#include "stats/numora/proto/tag_metadata.pb.h"

namespace builtindata {

// Decompresses and decodes the built-in metadata; each call decodes anew.
core::Result<stats_numora::TagMetadataCollection> TagMetadata();

// The key ID of a tag key, and whether the table has the key (0 and false
// when it has not). Decodes nothing.
std::pair<stats_numora::key_id_internal::KeyId, bool> KeyID(std::string_view key);

// Whether the entry of `key_id` sets is_layer_local (false when there is no
// entry). Decodes nothing.
bool IsLayerLocal(int key_id);

// The key IDs whose entries allow propagation via RPC, in increasing order.
// Decodes nothing.
std::vector<int> PropagatedByRPC();

// The built-in entries by key ID (a later entry with the same ID replaces an
// earlier one). Decodes the built-in metadata on first use; read-only.
const std::unordered_map<int, stats_numora::TagMetadata>& MetadataByKeyID();

// Registers the schemas. The built-in metadata is decoded when first needed
// (MetadataByKeyID); metadata that cannot be read then ends the process
// (status 1).
void InitBuiltinData();

namespace internal {

// Decompresses a gzip stream and decodes the collection it holds.
core::Result<stats_numora::TagMetadataCollection> DecodeTagMetadata(std::string_view compressed);

// The one decoding of the entries by ID: fills that table from `compressed`,
// or writes the FATAL record "Cannot read Numora tag metadata:" followed by the
// error and ends the process with status 1.
void FillKeyIDMap(std::string_view compressed);

// How many times the process has decoded a metadata stream (any caller).
int DecodeCount();

}  // namespace internal
}  // namespace builtindata
