// Subsetting: a client of a large job of equal backends connects to a
// deterministic subset of them. Algorithms register by name during static
// initialisation; the same inputs give the same subset in every process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace subset {

struct Params {
  int64_t TotalSize = 0;      // backends are 0 .. TotalSize - 1
  int64_t SubsetSize = 0;     // the wanted number
  int64_t FrontendIndex = 0;  // this client's index among its peers
  std::vector<int64_t> Down;  // unavailable backends; out-of-range entries are ignored
};

class Subsetter {
 public:
  virtual ~Subsetter() = default;
  // The chosen backends: possibly empty, never a down backend.
  virtual std::vector<int64_t> Subset(const Params& p) const = 0;
};

using Factory = std::function<std::unique_ptr<Subsetter>()>;

// Registers an algorithm; a duplicate name is fatal.
void Register(std::string_view name, Factory factory);
// A new subsetter of the named algorithm; null for an unknown name.
std::unique_ptr<Subsetter> New(std::string_view name);

// The frontend ID every factory copies into its subsetter: the Adler-32 of the
// task's job path, or a random non-negative value outside a cluster task.
int64_t defaultFrontendID();

// Registers both algorithms and computes the default frontend ID.
void InitSubsetting();

namespace internal {
// The frontend ID computation, for tests.
int64_t computeFrontendID(const std::string& jobPath, uint64_t randomSeed);
}  // namespace internal

}  // namespace subset
