// Outcome names and the per-rule table of the unauthenticated-HTTP check.
#include "net/http/security/unauthenticatedhttpstats/unauthenticatedhttpstats.h"

namespace unauthenticatedhttpstats {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAllowed:
      return "allowed";
    case Outcome::kDisallowed:
      return "disallowed";
    case Outcome::kBlocked:
      return "blocked";
  }
  return "";
}

const std::map<std::string, std::map<Outcome, long long>>& PerRule() {
  static const auto* table = new std::map<std::string, std::map<Outcome, long long>>;
  return *table;
}

}  // namespace unauthenticatedhttpstats
