// The universe table, its records and the override snapshot.
#include "production/machine_locality/norvak/produniverse.h"

#include <cstdlib>

#include "core/component.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "net/proto2/proto/schema_link.h"
#include "production/machine_locality/norvak/universe.pb.h"

namespace produniverse {
namespace {

using production::machine_locality::norvak::Universe;
using production::machine_locality::norvak::Universes;

// Parses a universe file into a table from identifier to record, and holds two process-wide
// values, that table and the override snapshot, each created in a component initializer and kept
// behind a static pointer. The accessors run the initializer before they dereference the pointer,
// so they need no earlier init call. A failed read or parse is kept in the table's error, with no
// records stored.
class protoBasedUniverse final : public Interface {
 public:
  explicit protoBasedUniverse(Universe u) : u_(std::move(u)) {}
  std::string ID() const override { return u_.id(); }
  std::string Label() const override { return u_.label(); }
  std::string Name() const override { return u_.name(); }
  std::string ScopeID() const override { return u_.scope_id(); }

 private:
  const Universe u_;
};

// Null until InitProdUniverse has run. The table is never deleted, so references to it stay valid
// through process exit.
Table*& ProcessSlot() {
  static Table* table = nullptr;
  return table;
}

}  // namespace

std::shared_ptr<const Interface> Table::Find(const std::string& id) const {
  const auto it = universesByID.find(id);
  return it == universesByID.end() ? nullptr : it->second;
}

Table ReadTable(const std::string& path) {
  Table t;
  core::Result<std::string> data = core::ReadFile(path);
  if (!data.ok()) {
    // Empty data: the table stays empty. Nothing is parsed, so a machine
    // without the file never builds the schema at start-up.
    t.dataError = core::Errorf("cannot open data source: %w", data.error());
    return t;
  }
  Universes all;
  if (!all.ParseFromString(*data)) {
    // Returns before anything is copied from `all`, so a file that breaks off halfway leaves no
    // partial records in the table.
    t.dataError = core::Errorf("proto.Unmarshal(augmentedProdUniverses): %w",
                               core::New("proto: cannot parse invalid wire-format data"));
    return t;
  }
  // Each record is copied into its own object, so the table does not depend on `all`. Assignment
  // makes the last of several equal identifiers win, and a record without an identifier is stored
  // under "".
  for (const Universe& u : all.universe()) t.universesByID[u.id()] = std::make_shared<protoBasedUniverse>(u);
  return t;
}

const Table& ProcessTable() {
  InitProdUniverse();
  return *ProcessSlot();
}

void InitProdUniverse() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/norvak/produniverse") {
    proto2::KeepLinked(descriptor_table_production_2fmachine_5flocality_2fnorvak_2funiverse_2eproto);
    ProcessSlot() = new Table(ReadTable("/etc/velmor/locality/prod_universe_data.pb"));
  };
}

}  // namespace produniverse

namespace envsnap {
namespace {

Snapshot*& ProcessSlot() {
  static Snapshot* snapshot = nullptr;
  return snapshot;
}

}  // namespace

Snapshot Take(const char* value) {
  if (value == nullptr) return {};
  // Copies the text: the pointer from getenv may become invalid or change after a later setenv.
  // Take("") gives set = true with an empty value.
  return {true, value};
}

const Snapshot& ProdUniverseOverride() {
  InitEnvsnap();
  return *ProcessSlot();
}

void InitEnvsnap() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/norvak/envsnap") {
    ProcessSlot() = new Snapshot(Take(std::getenv("MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE")));
  };
}

}  // namespace envsnap
