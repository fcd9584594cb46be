// Random-input driver for the host-name parser: feeds names built mostly from
// the grammar's own bytes (with some arbitrary ones) for a number of seconds
// and aborts when a parse crashes, a range leaves the name, or an accessor
// misbehaves. Usage: prodhostname_fuzz [seconds] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "production/machine_locality/prodhostname/prodhostname.h"

namespace {

void Check(bool ok, const char* what, const std::string& name) {
  if (ok) return;
  std::fprintf(stderr, "%s for %zu-byte name \"%s\"\n", what, name.size(), name.c_str());
  std::abort();
}

void CheckRange(prodhostname::Range r, const std::string& name) {
  const int len = static_cast<int>(name.size());
  Check(r.start >= -1 && r.start <= len, "range start outside the name", name);
  Check(r.end >= -1 && r.end <= len, "range end outside the name", name);
  if (r.start >= 0 && r.end >= 0) Check(r.start <= r.end, "range ends before it starts", name);
}

std::string RandomName(std::mt19937_64& rng) {
  static const std::string kBytes = "abcdefxyzABCXYZ0123456789-.:-.:";
  std::uniform_int_distribution<int> len(0, 40), pick(0, static_cast<int>(kBytes.size()) - 1), any(0, 255),
      odd(0, 31);
  std::string name;
  for (int i = len(rng); i > 0; --i) {
    name += odd(rng) == 0 ? static_cast<char>(any(rng)) : kBytes[pick(rng)];
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0, parsed = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i, ++runs) {
      const std::string name = RandomName(rng);
      core::Result<prodhostname::generated::Captured> c = prodhostname::generated::Parse(name);
      if (c.ok()) {
        ++parsed;
        for (prodhostname::Range r : {c->Domain, c->LongBasename, c->LongCluster, c->Node, c->Port,
                                      c->ShortBasename, c->ShortCluster, c->Shortname, c->Suffix}) {
          CheckRange(r, name);
        }
      }
      const prodhostname::ProdHostname h = prodhostname::NewProdHostname(name);
      Check(h.Err().ok() == c.ok(), "value and parser disagree", name);
      static_cast<void>(h.Cluster());
      static_cast<void>(h.Suffix());
      static_cast<void>(h.Domain());
      core::Result<std::string> plain = h.WithoutIPVersion();
      if (plain.ok()) Check(plain->size() <= name.size(), "longer without its IP version", name);
    }
  }
  std::printf("%llu names, %llu parsed, no fault\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(parsed));
  return 0;
}
