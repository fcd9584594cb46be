// The alias table, the name conversion and the lookup by value name.
#include "cloud/security/dataresidency/enforcement/utils/data_residency_handling/locationtranslator/locationtranslator.h"

#include <algorithm>
#include <map>

#include "core/ascii.h"
#include "core/component.h"
#include "core/format.h"
#include "dataresidency/mapping/cloud/cloud_locations_enum.pb.h"
#include "dataresidency/mapping/cloud/cloud_locations_enum_schema.h"

namespace locationtranslator {
namespace {

using data_residency::mapping::cloud::CloudDataResidencyLocation;

// Location names whose enumeration value is not their converted form.
const std::map<std::string, std::string, std::less<>>& cloudEnumAliasMap() {
  // Built on the first call and never freed, so the returned reference stays valid even during
  // static destruction. The std::less<> comparator lets find take a string_view without building a
  // string.
  static const auto* const aliases = new std::map<std::string, std::string, std::less<>>{{"in", "INDIA"}};
  return *aliases;
}

}  // namespace

std::string ConvertToLocationEnumString(std::string_view location) {
  const auto& aliases = cloudEnumAliasMap();
  // The alias is looked up by the raw spelling, before any conversion: "in" gives "INDIA", while
  // "IN" misses the table and stays "IN".
  if (auto it = aliases.find(location); it != aliases.end()) return it->second;
  std::string name = core::AsciiUpper(location);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

core::Result<CloudDataResidencyLocation> TranslateToCloudDataResidencyLocation(std::span<const std::string> locations) {
  const auto unspecified = data_residency::mapping::cloud::CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED;
  // Must come before front(), which is undefined on an empty span.
  if (locations.empty()) return unspecified;
  const std::string& only = locations.front();
  // Names are compared as given, not as converted, so {"US", "us"} counts as two names and gives
  // unspecified although both would convert to "US".
  const bool oneName = std::all_of(locations.begin(), locations.end(), [&](const std::string& l) { return l == only; });
  if (!oneName) return unspecified;
  CloudDataResidencyLocation location = unspecified;
  // The parse matches value names, so "India" succeeds as "INDIA". The unspecified value's own
  // name parses too and returns 0 without an error.
  if (!data_residency::mapping::cloud::CloudDataResidencyLocation_Parse(ConvertToLocationEnumString(only), &location)) {
    return core::Errorf("invalid intended Cloud location: %v", only);
  }
  return location;
}

void InitLocationTranslator() {
  PRENDIX_COMPONENT_INIT("cloud/security/dataresidency/enforcement/utils/data_residency_handling/locationtranslator") {
    data_residency::mapping::cloud::InitCloudLocationsEnumSchema();
    cloudEnumAliasMap();
  };
}

}  // namespace locationtranslator
