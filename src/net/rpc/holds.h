// A share of a call that answers "ended" once the call is gone, the count of
// its uses in progress, and the hold points where tests park a task; the rule
// they serve is "Lifetimes in the RPC core" in docs/ARCHITECTURE.md.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/replaceable.h"

namespace rpc {

// Counts the uses of one object through a share it gave out: each is
// entered (`enter`, refused once the object ended) and released by its user
// as its last act on the object. The owner's teardown (`end`) waits for the
// uses in progress; it holds no lock a user needs meanwhile.
class holdCount {
 public:
  holdCount() = default;
  holdCount(const holdCount&) = delete;
  holdCount& operator=(const holdCount&) = delete;

  // Counts a use through a share by `holder` (a fixed text that names it in
  // the debug report); false, nothing counted, once `end` began.
  bool enter(const char* holder);
  // The holder's last act on the object; the owner may free it afterwards.
  void release(const char* holder);
  // Waits until nothing is held.
  void awaitReleased(std::string_view owner);
  // Refuses every later `enter`, then waits until nothing is held.
  void end(std::string_view owner);

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool ended_ = false;  // under mu_
  int32_t held_ = 0;    // under mu_
#ifndef NDEBUG
  // One entry a reference, for the report of a teardown that waits too long.
  std::vector<const char*> holders_;  // under mu_
#endif
};

// A fixed point of the core where tests park a task at a racy moment (a
// timer inside its cancellation, a close about to fail its calls); `point`
// names it. Does nothing unless a test replaces it. Stress rounds delay the
// points a little at random (testing/rillet/hold_jitter.h), so a point placed
// in a window between a close and a use opens that window for them.
core::Replaceable<void(std::string_view point)>& holdPoint();

}  // namespace rpc

namespace rpc {

class Call;

// A share of a call for what may outlive it (the call's context, its inbound
// view, its deadline timer and parent watch): the call while it lives,
// "ended" once it is gone. The call makes it first and ends it as the first
// act of its destruction, waiting only for uses in progress.
class callRef {
 public:
  explicit callRef(Call* call) : call_(call) {}
  callRef(const callRef&) = delete;
  callRef& operator=(const callRef&) = delete;

  // Runs `use` on the call and answers true while the call lives; false,
  // without running it, once the call ended.
  template <typename F>
  bool with(F&& use) const {
    if (!holds.enter("view of the call")) return false;
    struct leave {
      holdCount& h;
      ~leave() { h.release("view of the call"); }
    } out{holds};
    use(*call_);
    return true;
  }

  mutable holdCount holds;

 private:
  Call* const call_;
};

}  // namespace rpc
