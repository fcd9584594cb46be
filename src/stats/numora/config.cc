// The stats tag tables, the layer-local flag and the start-up check; the
// component's initialisers in their fixed order.
#include "stats/numora/config.h"

#include <optional>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/retiredflag/retiredflag.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/schema/schema_names.h"
#include "net/rpc/rpc_schemas.h"
#include "stats/numora/builtindata/builtindata.h"
#include "stats/numora/default_tags.h"
#include "stats/numora/handle.h"
#include "stats/numora/layerlocal/layerlocal.h"
#include "stats/numora/numora.h"

namespace numora {
namespace {

// Written during static initialisation and by the start-up check only; the
// metadata by key ID is builtindata's, decoded when first read (the start-up
// check reads builtindata's generated key table and decodes nothing).
struct Tables {
  std::unordered_set<int> propagateTags;
  std::unordered_set<int> acceptedLayerLocalTags;
  std::vector<std::string> badKeys;
  // Points at the flag's own storage, not owned. Null until InitTables runs; reading through it at
  // check time sees values set since the flag was declared.
  std::vector<std::string>* fNumoraLayerLocalTags = nullptr;
};

Tables& tables() {
  static auto* tables = new Tables;
  return *tables;
}

std::string keyIdName(int key_id) {
  // An ID with no enum name comes back as its number, such as "4000".
  return core::schema::EnumValueName(stats_numora::key_id_internal::KeyId_descriptor(), key_id);
}

// Layer-local key IDs registered by code in the process: each accepted once.
void acceptRegisteredLayerLocalTags(Tables& t) {
  for (const KeyId id : layerlocal::TagKeys()) {
    // Just accepted IDs enter the set, so a repeat ends the process when the key has the marker;
    // an unmarked key registered twice gives two warnings instead.
    if (t.acceptedLayerLocalTags.contains(id)) {
      logging::Exitf(
          "The tag %q was registered more than once. Tags must be registered at most once with "
          "layerlocal.RegisterTagKeys. See https://prendix.example/docs/stats/propagating-tags for how to "
          "propagate tags.",
          keyIdName(id));
    }
    if (builtindata::IsLayerLocal(id)) {
      t.acceptedLayerLocalTags.insert(id);
    } else {
      logging::Warningf(
          "The tag %s is registered as layer-local, but does not have the is_layer_local marker set in "
          "tags_metadata.textproto. Skipping.",
          keyIdName(id));
    }
  }
}

// Layer-local tag keys named by numora_layer_local_tags.
void acceptFlaggedLayerLocalTags(Tables& t) {
  // Unlike registration, repeats are accepted here: inserting a name's ID again, or one that code
  // registered, leaves the set as it was.
  for (const std::string& name : *t.fNumoraLayerLocalTags) {
    const auto [id, found] = builtindata::KeyID(name);
    // ID 0 counts as missing even when the table has the key: "unknown_key_id" is found with ID 0
    // and still gets this warning.
    if (!found || id == stats_numora::key_id_internal::UNKNOWN_KEY_ID) {
      logging::Warningf(
          "The tag %q is specified in the -numora_layer_local_tags flag, but does not have a key ID in "
          "tags_metadata.textproto. Skipping.",
          name);
    } else if (builtindata::IsLayerLocal(id)) {
      t.acceptedLayerLocalTags.insert(id);
    } else {
      logging::Warningf(
          "The tag %q is specified in the -numora_layer_local_tags flag, but does not have the is_layer_local "
          "marker set in tags_metadata.textproto. Skipping.",
          name);
    }
  }
}

}  // namespace

const std::unordered_map<int, stats_numora::TagMetadata>& metadataByKeyID() {
  return builtindata::MetadataByKeyID();
}

const stats_numora::TagMetadata* metadataFor(int key_id) {
  // The first call may run the one decoding. The pointer aims into the shared table, so the caller
  // does not own it.
  const auto& byID = builtindata::MetadataByKeyID();
  const auto found = byID.find(key_id);
  return found == byID.end() ? nullptr : &found->second;
}

// Both sets are returned by reference and refilled by CheckTagConfiguration, so iterators into
// them do not outlive another run.
const std::unordered_set<int>& propagateTags() { return tables().propagateTags; }
const std::unordered_set<int>& acceptedLayerLocalTags() { return tables().acceptedLayerLocalTags; }
const std::vector<std::string>& badKeys() { return tables().badKeys; }

namespace internal {

void CheckTagConfiguration() {
  Tables& t = tables();
  // Start from empty sets so the check can run again: an ID left from an earlier run would make
  // its registration look like a duplicate and end the process.
  t.acceptedLayerLocalTags.clear();
  t.propagateTags.clear();
  for (const int id : builtindata::PropagatedByRPC()) t.propagateTags.insert(id);
  // Registered keys go first. With the flag's keys already in the set, a key both registered and
  // flagged would be taken for a second registration.
  acceptRegisteredLayerLocalTags(t);
  acceptFlaggedLayerLocalTags(t);
}

void InitTables() {
  Tables& t = tables();
  t.fNumoraLayerLocalTags = &flag::StringList(
      "numora_layer_local_tags", {},
      "List of tag keys to propagate in this binary besides global propagation tags. Tags which appear in this "
      "list are accepted by this binary from incoming RPC and propagate downsteam, but only if they also have "
      "is_local_layer metadata set. See https://prendix.example/docs/stats/propagation-layers for the design of "
      "propagation layers. This flag only takes effect at initialization.");
  t.badKeys = {"originator", "caller", "method", "cid", "NumoraInternal"};
}

}  // namespace internal

void InitNumora() {
  PRENDIX_COMPONENT_INIT("stats/numora") {
    flag::InitFlag();
    logging::InitLog();
    velmor::InitVelmor();
    retiredflag::InitRetiredFlag();
    rpc::InitRpcSchemas();
    builtindata::InitBuiltinData();
    layerlocal::InitLayerLocal();
    // Declares the flag and sets the pointer that CheckTagConfiguration dereferences, so it comes
    // before the hook is registered.
    internal::InitTables();
    retiredflag::NewBool("numora_replace_tag_if_key_present");
    retiredflag::NewBool("numora_add_incoming_method_tag");
    // Hands over the check to be run at start-up instead of calling it here, where the flag may
    // still hold its default.
    velmor::RegisterInit(internal::CheckTagConfiguration);
    internal::InitKeyAlphabetAndPreserver();
    internal::InitDefaultTagsFlags();
  };
}

}  // namespace numora
