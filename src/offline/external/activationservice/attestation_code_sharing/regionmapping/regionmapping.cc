// The delivery-country and region tables.
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"

#include "core/component.h"

namespace regionmapping {
namespace {

// One row feeds both maps. The region is the production one, which Region overrides for four codes
// in other environments.
struct Row {
  const char* country;
  const char* code;
  const char* region;
};

// Countries and codes must each be unique: emplace keeps the first entry for a key and silently
// drops a later one. The country text is itself the lookup key, matched exactly.
constexpr Row kRows[] = {
    {"United States", "US", "us-central1"},  {"Austria", "AT", "europe-west1"},
    {"Belgium", "BE", "europe-west1"},       {"Bulgaria", "BG", "europe-west1"},
    {"Croatia", "HR", "europe-west1"},       {"Cyprus", "CY", "europe-west1"},
    {"Czechia", "CZ", "europe-west1"},       {"Denmark", "DK", "europe-west1"},
    {"Estonia", "EE", "europe-west1"},       {"Finland", "FI", "europe-west1"},
    {"France", "FR", "europe-west1"},        {"Germany", "DE", "europe-west1"},
    {"Greece", "GR", "europe-west1"},        {"Hungary", "HU", "europe-west1"},
    {"Ireland", "IE", "europe-west1"},       {"Italy", "IT", "europe-west1"},
    {"Latvia", "LV", "europe-west1"},        {"Lithuania", "LT", "europe-west1"},
    {"Luxemborg", "LU", "europe-west1"},     {"Malta", "MT", "europe-west1"},
    {"Netherlands", "NL", "europe-west1"},   {"Poland", "PL", "europe-west1"},
    {"Portugal", "PT", "europe-west1"},      {"Romania", "RO", "europe-west1"},
    {"Slovakia", "SK", "europe-west1"},      {"Slovenia", "SI", "europe-west1"},
    {"Spain", "ES", "europe-west1"},         {"Sweden", "SE", "europe-west1"},
    {"United Kingdom", "GB", "europe-west1"}, {"Canada", "CA", "us-central1"},
    {"Norway", "NO", "europe-west1"},        {"Switzerland", "CH", "europe-west1"},
    {"Singapore", "SG", "asia-southeast1"},  {"Japan", "JP", "asia-southeast1"},
    {"Australia", "AU", "asia-southeast1"},  {"India", "IN", "asia-southeast1"},
};
// Counts rows, not distinct keys, so a duplicate still passes here.
static_assert(std::size(kRows) == 36);

struct Tables {
  std::unordered_map<std::string, std::string> code_to_region;
  std::unordered_map<std::string, std::string> country_to_code;
};

// Fills both maps on the first call, once even if threads race. The object is never deleted, so
// references into it stay valid through process exit.
const Tables& Build() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    t->code_to_region.reserve(36);
    t->country_to_code.reserve(36);
    for (const Row& r : kRows) t->code_to_region.emplace(r.code, r.region);
    for (const Row& r : kRows) t->country_to_code.emplace(r.country, r.code);
    return t;
  }();
  return *tables;
}

}  // namespace

const std::unordered_map<std::string, std::string>& CountryToCode() { return Build().country_to_code; }

std::string Region(std::string_view code, std::string_view env) {
  // Checked before the table: ("JP", "dev") gives asia-east1, while ("JP", "prod") falls through
  // to its row's asia-southeast1. A new asia-southeast1 row missing from this list would keep that
  // region in every environment.
  if ((code == "SG" || code == "JP" || code == "AU" || code == "IN") && env != "prod") return "asia-east1";
  const auto& table = Build().code_to_region;
  auto it = table.find(std::string(code));
  return it == table.end() ? "" : it->second;
}

// Lookups do not depend on this having run, since Build also fills the tables on demand.
void Init() {
  PRENDIX_COMPONENT_INIT("offline/external/activationservice/attestation_code_sharing/regionmapping") {
    Build();
  };
}

}  // namespace regionmapping
