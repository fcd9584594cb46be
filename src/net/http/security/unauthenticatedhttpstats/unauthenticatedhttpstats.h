// The outcomes the unauthenticated-HTTP check counts, and its per-rule table
// (empty: no rule is counted in this program).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace unauthenticatedhttpstats {

enum class Outcome { kAllowed = 0, kDisallowed = 1, kBlocked = 2 };

// "allowed", "disallowed", "blocked"; "" for any other value.
std::string_view OutcomeName(Outcome outcome);

// Rule name to the count of each outcome.
const std::map<std::string, std::map<Outcome, long long>>& PerRule();

}  // namespace unauthenticatedhttpstats
