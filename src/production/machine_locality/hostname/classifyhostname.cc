// Host kinds from production names and domain labels, read in place from the
// right.
#include "production/machine_locality/hostname/classifyhostname.h"

#include "core/utf8.h"
#include "production/machine_locality/prodhostname/labels.h"
#include "production/machine_locality/prodhostname/prodhostname.h"

namespace classifyhostname {
namespace {

using production::machine_locality::Host;
namespace labels = prodhostname::labels;

// The simple case fold of `r` when it folds onto an ASCII lower-case letter:
// the letter's upper case, U+017F (long s) and U+212A (Kelvin sign).
char32_t FoldToAscii(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

// Whether `label` equals `want` (ASCII, lower case) under simple case folding.
bool Is(std::string_view label, std::string_view want) {
  size_t i = 0;
  for (const char w : want) {
    if (i >= label.size()) return false;
    const auto [r, width] = core::DecodeRune(label.substr(i));
    if (FoldToAscii(r) != static_cast<unsigned char>(w)) return false;
    i += width;
  }
  return i == label.size();
}

// Splits off the last label of `rest`: the text after its last "."; text
// without "." is a last label with an empty rest.
std::string_view NextLabel(std::string_view& rest) {
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    const std::string_view label = rest;
    rest = {};
    return label;
  }
  const std::string_view label = rest.substr(dot + 1);
  rest = rest.substr(0, dot);
  return label;
}

// The kind of production label `x` with the rest `rest` before it.
HostKind ProdClass(std::string_view x, std::string_view rest) {
  if (Is(x, "prod")) {
    if (rest.empty()) return Host::PROD;
    const std::string_view prefix = NextLabel(rest);
    if (Is(prefix, labels::kLab)) return Host::LAB;
    if (Is(prefix, labels::kEdge)) return Host::EDGE;
    return Host::PROD;
  }
  if (Is(x, "pellartask")) return Host::PELLAR_TASK;
  if (Is(x, "l")) return Is(NextLabel(rest), labels::kLab) ? Host::LAB : Host::UNKNOWN;
  if (Is(x, "net")) return Host::NET;
  if (Is(x, "prodz")) return Host::PRODZ;
  return Host::UNKNOWN;
}

}  // namespace

HostKind ClassifyDomainName(std::string_view domain) {
  std::string_view rest = domain;
  std::string_view l1 = NextLabel(rest);
  if (l1.empty()) l1 = NextLabel(rest);  // one trailing "."
  if (Is(l1, "com")) {
    const std::string_view l2 = NextLabel(rest);
    if (Is(l2, labels::kMakerDomain)) {
      const std::string_view l3 = NextLabel(rest);
      return Is(l3, "corp") ? Host::CORP : ProdClass(l3, rest);
    }
    return Is(l2, labels::kStaffDomain) ? Host::CORP : Host::UNKNOWN;
  }
  if (Is(l1, labels::kMakerTopLevel)) {
    const std::string_view l2 = NextLabel(rest);
    if (Is(l2, "in")) return Is(NextLabel(rest), "net") ? Host::CORP : Host::UNKNOWN;
    if (Is(l2, "shard")) {
      NextLabel(rest);  // not looked at
      const std::string_view l4 = NextLabel(rest);
      return ProdClass(l4, rest);
    }
  }
  return Host::UNKNOWN;
}

HostKind ClassifyHostname(std::string_view hostname) {
  core::Result<std::string> domain = prodhostname::NewProdHostname(hostname).Domain();
  if (domain.ok()) return ClassifyDomainName(*domain);
  const size_t dot = hostname.find('.');
  if (dot == std::string_view::npos) return Host::UNKNOWN;
  std::string_view after = hostname.substr(dot + 1);
  after = after.substr(0, after.find(':'));
  return ClassifyDomainName(after);
}

}  // namespace classifyhostname
