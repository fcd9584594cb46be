// The mapped migration count and the checkpoint and restore readers.
#include "pellar/pellarletlib/migrationinfo.h"

#include <chrono>

#include "core/fileutil.h"
#include "core/format.h"
#include "pellar/pellarletlib/mapped_word.h"
#include "pellar/pellarletlib/migration.pb.h"

namespace migrationinfo {
namespace {

// Reads a task's migration directory in two ways. NewCount maps the count file once and later
// reads go through that pointer, while the checkpoint and restore queries pass through ReadField,
// which opens and parses the record again on each call. New and NewCount set the default directory
// before they run the options, so an option can override it.
std::string Join(const std::string& dir, const char* name) {
  // An empty directory gives the bare name, and a trailing slash is not doubled: "/a/" and "count"
  // give "/a/count".
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Reads and parses the record file `name` of `dir` and answers `field` of it;
// the reading or parsing error otherwise.
template <typename M, typename F>
auto ReadField(const std::string& dir, const char* name, F field) -> core::Result<decltype(field(M()))> {
  const std::string path = Join(dir, name);
  core::Result<std::string> data = core::ReadFile(path);
  if (!data.ok()) return data.error();
  M message;
  if (!message.ParseFromString(*data)) {
    return core::Errorf("proto: cannot parse %s: invalid wire-format data", path);
  }
  return field(message);
}

core::Time MicrosSinceEpoch(int64_t micros) { return core::Time(std::chrono::microseconds(micros)); }

}  // namespace

core::Replaceable<std::string()>& DefaultDirectory() {
  static auto* op = new core::Replaceable<std::string()>([] { return "/var/velmor/session/pellarlet/migration"; });
  return *op;
}

CountOption CountWithPath(std::string dir) {
  // The option keeps its own string and copies it when run, so one option can be applied to
  // several counts.
  return [dir = std::move(dir)](Count& c) { c.path_ = dir; };
}

core::Result<Count> NewCount(const std::vector<CountOption>& options) {
  Count count;
  count.path_ = DefaultDirectory()();
  // Options run in the order given, so the last of two paths wins. The file name is built only
  // afterwards.
  for (const CountOption& option : options) option(count);
  core::Result<const uint32_t*> word = pellarletlib::MapWord(Join(count.path_, "count"), "migration count");
  if (!word.ok()) return word.error();
  count.word_ = *word;
  return count;
}

Option WithPath(std::string dir) {
  return [dir = std::move(dir)](Info& info) { info.path_ = dir; };
}

Option WithCount(Count count) {
  // Copying a Count copies the pointer, so the copies read the same mapped word.
  return [count = std::move(count)](Info& info) { info.count_ = count; };
}

core::Result<Info> New(const std::vector<Option>& options) {
  Info info;
  info.path_ = DefaultDirectory()();
  for (const Option& option : options) option(info);
  // Tested after all options have run, so their order does not matter. With a supplied count no
  // count file is opened here, and the count may belong to another directory than path_, which the
  // record queries still use.
  if (!info.count_) {
    core::Result<Count> count = NewCount({CountWithPath(info.path_)});
    if (!count.ok()) return count.error();
    info.count_ = std::move(*count);
  }
  return info;
}

bool Info::CheckForMigration() {
  // Read once, so the value compared is also the value stored, even if the count rises in between.
  const uint32_t now = NumberOfMigrations();
  // With last_seen_ at 3, a count of 2 gives false and leaves 3 in place, so only 4 or more gives
  // true again. A jump from 3 to 6 is reported once.
  if (now <= last_seen_) return false;
  last_seen_ = now;
  return true;
}

core::Result<core::Time> Info::LatestCheckpointTime() const {
  return ReadField<pellar::CheckpointsInfo>(path_, "checkpoints_info", [](const pellar::CheckpointsInfo& m) {
    return MicrosSinceEpoch(m.latest_checkpoint_timestamp());
  });
}

core::Result<core::Time> Info::LatestRestoreTime() const {
  return ReadField<pellar::RestoresInfo>(path_, "restores_info", [](const pellar::RestoresInfo& m) {
    return MicrosSinceEpoch(m.latest_restore_timestamp());
  });
}

core::Result<int64_t> Info::VirtualCycleOffset() const {
  // The explicit int64_t fixes the type that ReadField deduces from the lambda, so that its result
  // matches this method's return type.
  return ReadField<pellar::RestoresInfo>(path_, "restores_info",
                                         [](const pellar::RestoresInfo& m) -> int64_t { return m.virtual_cycle_offset(); });
}

core::Result<int64_t> Info::VirtualMonotonicOffset() const {
  return ReadField<pellar::RestoresInfo>(
      path_, "restores_info", [](const pellar::RestoresInfo& m) -> int64_t { return m.virtual_monotonic_offset(); });
}

core::Result<int64_t> Info::VirtualBootTimeOffset() const {
  return ReadField<pellar::RestoresInfo>(
      path_, "restores_info", [](const pellar::RestoresInfo& m) -> int64_t { return m.virtual_boot_time_offset(); });
}

}  // namespace migrationinfo
