// Steps that the builders of the default configuration share: whether a
// source may write the configuration at all, the record that opens an update,
// and the semantic purpose with its deferred purposes. They work on the
// private copy a builder gets from the holder's update and take no lock.
#pragma once

#include <span>

namespace privacy::context {
class PrivacyContextDefaultConfig;
enum PrivacyContextDefaultConfig_Source : int;
}  // namespace privacy::context

namespace privacycontextdefaults {

// A later source wins: `src` greater than the configuration's `source`
// (absent counts as 0). DYNAMIC always may.
bool sourceTakesPrecedence(privacy::context::PrivacyContextDefaultConfig_Source src,
                           const privacy::context::PrivacyContextDefaultConfig& config);

// The INFO record that opens an update from `src`, with the source's name.
void logProcessingUpdate(privacy::context::PrivacyContextDefaultConfig_Source src);

// A `purpose` (a pattributes.SemanticPurpose number) other than 0 replaces the
// configuration's, with its tag, and drops the deferred purposes and their
// tag; only OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT takes a non-empty
// `deferred` over, tagged. Numbers the enumeration does not declare are left
// out (an undeclared purpose counts as none). True when applied.
bool setSemanticPurpose(int purpose, std::span<const int> deferred,
                        privacy::context::PrivacyContextDefaultConfig_Source src,
                        privacy::context::PrivacyContextDefaultConfig& config);

// The numbers of a repeated enum field, borrowed from its record.
template <typename Field>
std::span<const int> enumNumbers(const Field& field) {
  return {field.data(), static_cast<size_t>(field.size())};
}

}  // namespace privacycontextdefaults
