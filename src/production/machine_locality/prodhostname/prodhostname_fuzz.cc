// Fuzz target of the host-name parser: any name parses or fails cleanly; a
// parsed name's ranges stay inside it, the value agrees with the parser, and
// the accessors never fail or grow the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "production/machine_locality/prodhostname/prodhostname.h"

namespace {

void CheckRange(prodhostname::Range r, int len) {
  if (r.start < -1 || r.start > len || r.end < -1 || r.end > len) std::abort();
  if (r.start >= 0 && r.end >= 0 && r.start > r.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  core::Result<prodhostname::generated::Captured> c = prodhostname::generated::Parse(name);
  if (c.ok()) {
    for (prodhostname::Range r : {c->Domain, c->LongBasename, c->LongCluster, c->Node, c->Port, c->ShortBasename,
                                  c->ShortCluster, c->Shortname, c->Suffix}) {
      CheckRange(r, static_cast<int>(name.size()));
    }
  }
  const prodhostname::ProdHostname h = prodhostname::NewProdHostname(name);
  if (h.Err().ok() != c.ok()) std::abort();
  static_cast<void>(h.Cluster());
  static_cast<void>(h.Suffix());
  static_cast<void>(h.Domain());
  core::Result<std::string> plain = h.WithoutIPVersion();
  if (plain.ok() && plain->size() > name.size()) std::abort();
  return 0;
}
