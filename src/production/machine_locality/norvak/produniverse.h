// Production universes: the table read once at start-up from the machine's
// universe data file, with the error of that read kept (never logged).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/error.h"

namespace produniverse {

// The maker's own universe identifier.
inline constexpr char kVelmorUniverseID[] = "vlm";

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::string ID() const = 0;
  virtual std::string Label() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string ScopeID() const = 0;
  // True for the maker's own universe, false for a partner-operated one.
  bool IsVelmor() const { return ID() == kVelmorUniverseID; }
};

struct Table {
  // A later record with the same identifier replaces an earlier one.
  std::map<std::string, std::shared_ptr<const Interface>> universesByID;
  // "cannot open data source: %w" or "proto.Unmarshal(augmentedProdUniverses): %w".
  core::Error dataError;
  // The universe of `id`; null when the table has none.
  std::shared_ptr<const Interface> Find(const std::string& id) const;
};

// Reads and parses the table file at `path`.
Table ReadTable(const std::string& path);

// The table read at start-up from "/etc/velmor/locality/prod_universe_data.pb".
const Table& ProcessTable();

// Registers the universe schema and reads the process table.
void InitProdUniverse();

}  // namespace produniverse

namespace envsnap {

// An environment variable as it was at start-up; set but empty counts as set.
struct Snapshot {
  bool set = false;
  std::string value;
};

// The snapshot of a variable's value (null: unset).
Snapshot Take(const char* value);

// MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE at start-up.
const Snapshot& ProdUniverseOverride();

// Takes the process's snapshot.
void InitEnvsnap();

}  // namespace envsnap
