// The access proxy's frontend group names in the group service. Names of our
// own deployments: the regular lists, and the partner-operated cloud's
// person-proxy frontends appended to them there.
#pragma once

#include <array>
#include <string_view>

namespace ombroxgroups::names {

inline constexpr std::array<std::string_view, 3> kFrontends = {
    "ombrox-frontends-primary",
    "ombrox-frontends-secondary",
    "ombrox-frontends-canary",
};
inline constexpr std::array<std::string_view, 1> kStreamingFrontends = {
    "ombrox-streaming-frontends",
};
inline constexpr std::array<std::string_view, 5> kPartnerFrontends = {
    "ombrox-partner-proxy-frontends-1", "ombrox-partner-proxy-frontends-2", "ombrox-partner-proxy-frontends-3",
    "ombrox-partner-proxy-frontends-4", "ombrox-partner-proxy-frontends-5",
};
inline constexpr std::array<std::string_view, 5> kPartnerStreamingFrontends = {
    "ombrox-partner-streaming-proxy-frontends-1", "ombrox-partner-streaming-proxy-frontends-2",
    "ombrox-partner-streaming-proxy-frontends-3", "ombrox-partner-streaming-proxy-frontends-4",
    "ombrox-partner-streaming-proxy-frontends-5",
};

}  // namespace ombroxgroups::names
