// Tables shared with the appliance's back office: the appliance account ID, the
// bucket-path split, the environments and the appliance's signed files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace dao {

// An environment of the appliance ordering API: "dev", "staging" or "prod".
using Environment = std::string;

struct SignedFile {
  std::string name;
  std::string file_path;
  std::string signature_path;
};

// "la-" followed by the session ID in lower case; the environment does not
// change it.
std::string ExternalAccountName(std::string_view session_id, const Environment& env);

// Splits at the first "/": bucket name and object path.
std::pair<std::string, std::string> BucketNameFromPath(std::string_view bucket_path);

const std::vector<SignedFile>& SignedFiles();
std::string CMEKKeyPath();
std::string CMEKKeySignPath();

// "projects/[^/]+/locations/[^/]+/appliances/[^/]+$".
const re2::RE2& ApplianceResNameRegex();
const std::map<std::string, std::string>& MultiRegionToDefaultRegion();
const std::map<std::string, std::string>& PredefinedDualRegionToDefaultRegion();
const std::map<std::string, std::vector<std::string>>& ThirdPartyVendorToSiteMap();

// Builds the tables (once).
void Init();

}  // namespace dao
