// Turns the cloud location names a job gives (a job label, a portability
// record) into one value of the cloud data-residency location enumeration,
// for the default origin logical cloud location of the privacy defaults.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace data_residency::mapping::cloud {
enum CloudDataResidencyLocation : int;
}  // namespace data_residency::mapping::cloud

namespace locationtranslator {

// The enumeration value name for `location`: its alias when it has one (exact,
// case-sensitive: "in" is "INDIA"), else the name with every "-" made "_" and
// ASCII letters made upper case.
std::string ConvertToLocationEnumString(std::string_view location);

// The one location the list names. 0 without an error unless the list holds
// exactly one distinct name (compared exactly); for one name that is no
// location, the error "invalid intended Cloud location: %v" with the name as
// given.
core::Result<data_residency::mapping::cloud::CloudDataResidencyLocation> TranslateToCloudDataResidencyLocation(
    std::span<const std::string> locations);

// Builds the alias table and registers the location enumeration's schema.
void InitLocationTranslator();

}  // namespace locationtranslator
