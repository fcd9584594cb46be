// The stats tag tables, read-only once filled: the metadata by key ID
// (builtindata's table, decoded on first use), and the sets of tags propagated
// to the next hop and of layer-local tags this process accepts (start-up hook).
// Internal to the stats library; its tests read them too.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stats/numora/proto/key_id.pb.h"
#include "stats/numora/proto/tag_metadata.pb.h"

namespace numora {

using stats_numora::key_id_internal::KeyId;

// The built-in metadata by key ID; a later entry with the same ID replaces an
// earlier one. The first call decodes the built-in metadata.
const std::unordered_map<int, stats_numora::TagMetadata>& metadataByKeyID();
// The entry of a key ID, or null.
const stats_numora::TagMetadata* metadataFor(int key_id);

// The key IDs passed on to the next hop, and the layer-local key IDs this
// process accepts. Empty until the start-up check has run.
const std::unordered_set<int>& propagateTags();
const std::unordered_set<int>& acceptedLayerLocalTags();

// The tag keys no default tag may set.
const std::vector<std::string>& badKeys();

namespace internal {

// The start-up check: builds both sets and checks the layer-local tags
// registered in the process and named by numora_layer_local_tags. A layer-local
// key ID registered twice ends the process (status 1); other faults are
// WARNING records. Registered as a start-up hook; tests run it directly.
void CheckTagConfiguration();

// The tables and flags of the component's first initialiser.
void InitTables();
// The default-tags flag and its two mode flags.
void InitDefaultTagsFlags();

}  // namespace internal
}  // namespace numora
