// The maker's fixed domain labels, in one place: the host-name parser's
// production domain and the host-kind classification are made from them.
#pragma once

#include <string_view>

namespace prodhostname::labels {

// Second-level label of the maker's primary domain under "com".
inline constexpr std::string_view kMakerDomain = "velmor";
// Second-level label of the maker's employee domain under "com".
inline constexpr std::string_view kStaffDomain = "velmorstaff";
// The maker's own top-level domain.
inline constexpr std::string_view kMakerTopLevel = "velmor";
// The label in front of "prod" or "l" that selects host kind LAB (4).
inline constexpr std::string_view kLab = "velmorlab";
// The label in front of "prod" that selects host kind EDGE (6).
inline constexpr std::string_view kEdge = "velmoredge";
// The maker's production domain: "prod", the maker domain label, "com".
inline constexpr char kProdDomain[] = "prod.velmor.com";
// The organisation's own domain, the domain of its employees' addresses in
// sign-on tickets: the maker domain label under "com".
inline constexpr char kOrganisationDomain[] = "velmor.com";
// The domain suffix of the maker's corporate workstations.
inline constexpr std::string_view kCorpHostSuffix = ".corp.velmor.com";
static_assert(kCorpHostSuffix.size() == 16);

}  // namespace prodhostname::labels
