// The cache's recomputation rule and the two migration checkers.
#include "production/ztmcache/ztmcache.h"

#include <utility>

#include "pellar/pellarletlib/migrationinfo.h"

namespace ztmcache {
namespace {

// Keeps the result of a computation and repeats it only when the migration count differs from the
// recorded one. Get asks the checker for the count, which comes either from migrationinfo or from
// a constant 0 that leads to a single computation.
class InfoChecker final : public MigrationChecker {
 public:
  explicit InfoChecker(migrationinfo::Info info) : info_(std::move(info)) {}
  uint32_t NumberOfMigrations() const override { return info_.NumberOfMigrations(); }

 private:
  const migrationinfo::Info info_;
};

class ConstantChecker final : public MigrationChecker {
 public:
  uint32_t NumberOfMigrations() const override { return 0; }
};

}  // namespace

std::string TypedSlice::String() const {
  std::string out = "[";
  for (size_t i = 0; i < value->size(); ++i) out += (i ? " " : "") + (*value)[i];
  return out + "]";
}

std::shared_ptr<MigrationChecker> FromMigrationInfo(migrationinfo::Info info) {
  return std::make_shared<InfoChecker>(std::move(info));
}

std::shared_ptr<MigrationChecker> constantMigrationChecker() { return std::make_shared<ConstantChecker>(); }

// The count is read through checker_, which is declared before migs_ and so already initialized;
// the checker must not be null.
Cache::Cache(std::shared_ptr<MigrationChecker> checker, Init init)
    : checker_(std::move(checker)), init_(std::move(init)), migs_(checker_->NumberOfMigrations()) {}

Result Cache::Get() {
  std::lock_guard lock(mu_);
  // The first computation keeps the count taken at creation.
  bool compute = !loaded_;
  if (loaded_) {
    if (const uint32_t now = checker_->NumberOfMigrations(); now != migs_) {
      migs_ = now;
      compute = true;
    }
  }
  if (compute) {
    // Runs with mu_ held, so init_ must not call Get on the same cache.
    Result r = init_();
    value_ = std::move(r.value);
    error_ = std::move(r.error);
    loaded_ = true;
  }
  return {value_, error_};
}

}  // namespace ztmcache
