// The retired value, the set of retired flags that were used, and the
// start-up hook that warns about them.
#include "base/retiredflag/retiredflag.h"

#include <mutex>
#include <set>
#include <string>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"

namespace retiredflag {
namespace {

// Names of the retired flags that were set; never cleared.
struct UsedSet {
  std::mutex mu;
  std::set<std::string> names;
};

UsedSet& Used() {
  static auto* used = new UsedSet;
  return *used;
}

// Accepts any text and only records that the flag was given.
class Retired final : public flag::Value {
 public:
  explicit Retired(std::string name) : name_(std::move(name)) {}
  std::any Get() const override { return {}; }
  core::Error Set(std::string_view) override {
    std::lock_guard lock(Used().mu);
    Used().names.insert(name_);
    return {};
  }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return true; }

 private:
  std::string name_;
};

void WarnUsedFlags() {
  std::set<std::string> names;
  {
    std::lock_guard lock(Used().mu);
    names = Used().names;
  }
  for (const std::string& name : names) logging::Warningf("WARNING: setting retired flag --%s", name);
}

}  // namespace

void NewBool(std::string_view name, flag::Origin origin) {
  flag::Flag& f = flag::Var(std::make_unique<Retired>(std::string(name)), name, "retired flag", std::move(origin));
  f.hidden = true;
}

void InitRetiredFlag() {
  PRENDIX_COMPONENT_INIT("base/retiredflag") {
    velmor::InitVelmor();
    logging::InitLog();
    velmor::RegisterInit(WarnUsedFlags);
  };
}

}  // namespace retiredflag
