// Cluster-name checks and the tables they use.
#include <re2/re2.h>

#include <atomic>

#include "core/ascii.h"
#include "core/component.h"
#include "production/machine_locality/prodhostname/prodhostname.h"

namespace validation {
namespace {

// A cluster name passes or fails on its length, its letters and its first two letters. The
// satellite pattern is compiled on first use and kept for the life of the process. Its flag is set
// by that compilation, so reading the flag never triggers one.
constexpr std::string_view kReservedPrefixes[] = {"dc", "lc", "nc", "pn", "tz", "vi", "yu"};

std::atomic<bool> satelliteCompiled{false};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const re2::RE2& SatelliteClusterRE() {
  static const RE2* re = [] {
    auto* compiled = new RE2(R"(^([a-z]{3}\d{2}s\d{2}|[a-z]{6,10}-[a-z]{2})$)");
    satelliteCompiled.store(true);
    return compiled;
  }();
  return *re;
}

bool SatelliteClusterRECompiled() { return satelliteCompiled.load(); }

bool IsValidClusterName(std::string_view name) {
  if (name.size() != 2 && (name.size() < 6 || name.size() > 10)) return false;
  for (char c : name) {
    if (!IsLetter(c)) return false;
  }
  const std::string prefix = core::AsciiLower(name.substr(0, 2));
  if (prefix == "xx") return true;
  for (std::string_view reserved : kReservedPrefixes) {
    // A reserved prefix needs the long form and other prefixes the two-letter form: "dc" fails and
    // "dcabcd" passes, while "ab" passes and "abcdef" fails.
    if (prefix == reserved) return name.size() != 2;
  }
  return name.size() == 2;
}

}  // namespace validation

namespace prodhostname {

void InitProdHostname() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/prodhostname") {
    static_cast<void>(errNotInitialized());
  };
}

}  // namespace prodhostname
