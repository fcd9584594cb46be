// Task migration info: the node agent keeps, per task, a directory with a live
// count of the task's migrations and records of its latest checkpoint and
// restore. The count file's first four bytes are mapped read-only and shared
// once, so reading the count afterwards is one aligned 32-bit load and no
// system call; the records are read and parsed on every query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace migrationinfo {

// The directory used when no option names another one
// ("/var/velmor/session/pellarlet/migration"); tests point it at a temporary
// directory.
core::Replaceable<std::string()>& DefaultDirectory();

class Count;
using CountOption = std::function<void(Count&)>;

// The count source: the mapped count file of a migration directory. The
// mapping lives as long as the process.
class Count {
 public:
  // The count at the moment of the call.
  uint32_t NumberOfMigrations() const { return __atomic_load_n(word_, __ATOMIC_RELAXED); }
  const std::string& Path() const { return path_; }

 private:
  friend CountOption CountWithPath(std::string dir);
  friend core::Result<Count> NewCount(const std::vector<CountOption>& options);
  std::string path_;
  const uint32_t* word_ = nullptr;
};

// Sets the directory of a Count.
CountOption CountWithPath(std::string dir);

// Opens "count" in the directory, maps its first four bytes and closes it. The
// opening, mapping and closing errors are returned unchanged; a file shorter
// than four bytes is refused, so reading the count can never fault.
core::Result<Count> NewCount(const std::vector<CountOption>& options = {});

class Info;
using Option = std::function<void(Info&)>;

// The migration checker.
class Info {
 public:
  uint32_t NumberOfMigrations() const { return count_->NumberOfMigrations(); }
  // True when the count rose since the previous call (the first call: when it
  // is above 0). A count that went down gives false and is not remembered.
  // Not synchronised: callers sharing one Info serialise their calls.
  bool CheckForMigration();

  // From "checkpoints_info" and "restores_info", read on every call; a missing
  // field counts as 0 (the epoch, for times).
  core::Result<core::Time> LatestCheckpointTime() const;
  core::Result<core::Time> LatestRestoreTime() const;
  core::Result<int64_t> VirtualCycleOffset() const;
  core::Result<int64_t> VirtualMonotonicOffset() const;
  core::Result<int64_t> VirtualBootTimeOffset() const;

  const std::string& Path() const { return path_; }

 private:
  friend Option WithPath(std::string dir);
  friend Option WithCount(Count count);
  friend core::Result<Info> New(const std::vector<Option>& options);
  std::string path_;
  std::optional<Count> count_;
  uint32_t last_seen_ = 0;
};

// Sets the migration directory of an Info.
Option WithPath(std::string dir);
// Supplies a ready count source.
Option WithCount(Count count);

// Sets the default directory, applies the options and, unless one supplied a
// count source, opens the directory's count with NewCount (its error returned
// unchanged).
core::Result<Info> New(const std::vector<Option>& options = {});

// Registers the schemas of the component, pellar/pellarletlib/migration.proto
// and pellar/pellarletlib/userspace_monitor.proto (generated from CMakeLists.txt).
void InitMigrationInfo();

}  // namespace migrationinfo
