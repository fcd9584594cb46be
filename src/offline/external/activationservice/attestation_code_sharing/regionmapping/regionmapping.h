// Delivery countries, their two-letter codes and the cloud region of an
// appliance order delivered there.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace regionmapping {

// Country name as shown to the customer → two-letter code (36 entries).
const std::unordered_map<std::string, std::string>& CountryToCode();

// The region of an order for a country code in an environment ("dev",
// "staging", "prod"); "" for a code outside the table. Outside production the
// Asia-Pacific codes map to "asia-east1".
std::string Region(std::string_view code, std::string_view env);

void Init();

}  // namespace regionmapping
