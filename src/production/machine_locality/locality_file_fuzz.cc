// Fuzz target of the locality data files: any file bytes, read for any kind
// number, load or fail with an error value, and a lookup of any key (or
// address text) answers a value or an error. A file of the asked kind that
// decodes answers, for every prefix it stores under a text key, that prefix's
// value (the last entry wins). Input: the kind byte (odd: the file's own kind,
// even: the signed byte halved), the key's length and bytes, the file.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "production/machine_locality/clock.h"
#include "production/machine_locality/fswatch.h"
#include "production/machine_locality/machinelocality.h"

namespace {

namespace pml = production::machine_locality;

class NoWatcher final : public fswatch::Watcher {
 public:
  core::Error Add(const std::string&) override { return core::Error(); }
  core::Error Remove(const std::string&) override { return core::Error(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t key_size = std::min<size_t>(data[1], size - 2);
  const std::string key(in.substr(2, key_size));
  const std::string file(in.substr(2 + key_size));

  pml::LocalityMap map;
  const bool decodes = map.ParseFromString(file);
  const int kind = (data[0] & 1) != 0 ? static_cast<int>(map.kind()) : static_cast<int8_t>(data[0]) / 2;

  machinelocality::ManualClock clock;  // never advanced: no reload or unload tick comes
  std::unique_ptr<machinelocality::Client> client =
      machinelocality::New({machinelocality::WithDataDir("/nonexistent"), machinelocality::WithClock(clock),
                            machinelocality::WithReadFile([&](const std::string&) { return core::Result<std::string>(file); }),
                            machinelocality::WithWatcherFactory([](fswatch::Sinks) {
                              return core::Result<std::unique_ptr<fswatch::Watcher>>(
                                  std::unique_ptr<fswatch::Watcher>(new NoWatcher));
                            })})
          .value();
  const auto k = static_cast<pml::LocalityKind>(kind);
  static_cast<void>(client->Lookup(key, k));
  static_cast<void>(client->LookupIP(key, k));

  const bool by_address = k == pml::IP_CLUSTER || k == pml::IP_SATELLITE;
  if (!decodes || map.kind() != k || by_address || !client->Loaded(k)) return 0;
  std::map<std::string, std::string> want;
  for (const pml::PrefixMap& entry : map.entry()) {
    if (!entry.prefix().empty()) want[entry.prefix()] = entry.value().SerializeAsString();
  }
  for (const auto& [prefix, value] : want) {
    const core::Result<pml::Value> got = client->Lookup(prefix, k);
    if (!got.ok() || got->SerializeAsString() != value) std::abort();
  }
  return 0;
}
