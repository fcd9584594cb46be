// For the core's tests: the call hooks replaced for one scope.
#pragma once

#include <utility>
#include <vector>

#include "net/rpc/call_hooks.h"

namespace rpctest {

// Replaces the run of the call hooks, not the process's list: a background
// task of an earlier test may still run hooks while this scope begins or
// ends, and the replaceable run keeps each list alive while it is in use.
class ScopedHooks {
 public:
  explicit ScopedHooks(std::vector<rpc::namedHook> list)
      : run_(rpc::hookRunner().ScopedReplace(
            [list = std::move(list)](rpc::hookEvent event, rpc::Call& call, rpctrace::Payload& pay) {
              for (const rpc::namedHook& hook : list) hook.run(event, call, pay);
            })) {}
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  core::Replaceable<void(rpc::hookEvent, rpc::Call&, rpctrace::Payload&)>::Scoped run_;
};

}  // namespace rpctest
