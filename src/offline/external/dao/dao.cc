// Back-office tables.
#include "offline/external/dao/dao.h"

#include "core/ascii.h"
#include "core/component.h"
#include "core/format.h"
#include "re2/re2.h"

namespace dao {
namespace {

// Holds fixed lookup tables behind accessor functions, next to two small string helpers. Build
// creates a single Tables on the first call; the member initialisers fill the pattern and the
// maps, and Build itself adds the signed files. That instance is never freed, so references handed
// out by the accessors stay valid until the process ends.
struct Tables {
  std::vector<SignedFile> signed_files;
  re2::RE2 appliance_res_name{"projects/[^/]+/locations/[^/]+/appliances/[^/]+$"};
  std::map<std::string, std::string> multi_region = {
      {"us", "us-central1"}, {"eu", "europe-west1"}, {"asia", "asia-east1"}};
  std::map<std::string, std::string> dual_region = {
      {"asia1", "asia-northeast1"}, {"eur4", "europe-north1"}, {"eur5", "europe-west1"},
      {"eur7", "europe-west2"},     {"eur8", "europe-west3"},  {"nam4", "us-central1"}};
  std::map<std::string, std::vector<std::string>> vendor_sites = {{"intapex", {"INTP"}}};
  std::map<std::string, std::string> additional_users = {{"activemq", "998"}};
};

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // The separator depends on what is already in `out`, so empty leading parts leave no slash.
    // "/opt/la" and "la" give "/opt/la/la".
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Tables& Build() {
  // The initialiser of a function-local static runs once even when several threads make the first
  // call together.
  static Tables* tables = [] {
    auto* t = new Tables;
    const std::string meta = "/mnt/la_metadata";
    // The order of the rows matters: CMEKKeyPath and CMEKKeySignPath read index 1, so a row
    // inserted before the CMEK key would make them return another file's paths.
    t->signed_files = {
        {"LA binary", Join({"/opt/la", "la"}), Join({"/opt/la", "signature_la"})},
        {"CMEK key", Join({meta, "keys", "cmek_pub.pem"}), Join({meta, "keys", "signature_cmek"})},
        {"BOM Measurements", Join({meta, "bom", "bom.json"}), Join({meta, "bom", "signature_bom"})},
        {"Reboot Service", Join({"/opt/reboot_service", "reboot_service"}),
         Join({"/opt/reboot_service", "reboot_service_signature"})},
        {"LA containers", Join({"/opt/la_containers", "la_containers"}),
         Join({"/opt/la_containers", "signature_la_containers"})},
    };
    return t;
  }();
  return *tables;
}

}  // namespace

std::string ExternalAccountName(std::string_view session_id, const Environment&) {
  return core::Sprintf("la-%s", core::AsciiLower(session_id));
}

std::pair<std::string, std::string> BucketNameFromPath(std::string_view bucket_path) {
  // Only the first slash splits. "my-bucket/a/b" gives "my-bucket" and "a/b", "/x" gives an empty
  // bucket and "x", and a path without a slash is all bucket with an empty object.
  size_t slash = bucket_path.find('/');
  if (slash == std::string_view::npos) return {std::string(bucket_path), ""};
  return {std::string(bucket_path.substr(0, slash)), std::string(bucket_path.substr(slash + 1))};
}

const std::vector<SignedFile>& SignedFiles() { return Build().signed_files; }
std::string CMEKKeyPath() { return Build().signed_files[1].file_path; }
std::string CMEKKeySignPath() { return Build().signed_files[1].signature_path; }
const re2::RE2& ApplianceResNameRegex() { return Build().appliance_res_name; }
const std::map<std::string, std::string>& MultiRegionToDefaultRegion() { return Build().multi_region; }
const std::map<std::string, std::string>& PredefinedDualRegionToDefaultRegion() { return Build().dual_region; }
const std::map<std::string, std::vector<std::string>>& ThirdPartyVendorToSiteMap() { return Build().vendor_sites; }

void Init() {
  PRENDIX_COMPONENT_INIT("offline/external/dao") {
    // The tables are built on first use: compiling the name pattern would be
    // the largest piece of work of any component at every start-up.
  };
}

}  // namespace dao
