// A cache of a fact about the machine a task runs on (its host name, cluster,
// zones, ...). The fact is computed on first use and again only after the
// task's migration count has changed, since only a migration moves the task
// to another machine. An error is kept like a value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace migrationinfo {
class Info;
}

namespace ztmcache {

// Anything that answers the task's migration count.
class MigrationChecker {
 public:
  virtual ~MigrationChecker() = default;
  virtual uint32_t NumberOfMigrations() const = 0;
};

// The count of a migration checker of migrationinfo.
std::shared_ptr<MigrationChecker> FromMigrationInfo(migrationinfo::Info info);

// A count that is always 0: the fallback when no migration checker can be made
// (every workstation).
std::shared_ptr<MigrationChecker> constantMigrationChecker();

using String = std::string;
using StringSlice = std::vector<std::string>;
using Cacheable = std::variant<String, StringSlice>;

// A kept StringSlice as a formatting argument whose "%T" is
// "ztmcache.StringSlice" (for the texts that name a value of the wrong type).
struct TypedSlice {
  static constexpr std::string_view kTypeName = "ztmcache.StringSlice";
  const StringSlice* value;
  std::string String() const;
};

struct Result {
  Cacheable value;
  core::Error error;
};

class Cache {
 public:
  using Init = std::function<Result()>;
  // Takes the checker's count now; computes nothing.
  Cache(std::shared_ptr<MigrationChecker> checker, Init init);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The kept result, computed at the first call and again at the first call
  // after each change of the migration count. The cache's mutex is held for
  // the whole call, computation included, so concurrent callers wait for one
  // computation.
  Result Get();

 private:
  const std::shared_ptr<MigrationChecker> checker_;
  const Init init_;
  std::mutex mu_;
  Cacheable value_;
  core::Error error_;
  bool loaded_ = false;
  uint32_t migs_;
};

}  // namespace ztmcache
