// The rules of Sometimes, tested in order.
#include "util/rate/sometimes.h"

namespace rate {

bool Sometimes::Allowed() const {
  if (count_ == 0) return true;
  if (rules_.First != 0 && count_ < rules_.First) return true;
  if (rules_.Every != 0 && count_ % rules_.Every == 0) return true;
  return rules_.Interval != core::Duration::zero() && last_ && core::Now() - *last_ >= rules_.Interval;
}

}  // namespace rate
