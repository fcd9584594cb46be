// For the core's tests: the process's call hook list replaced for one scope.
#pragma once

#include <utility>
#include <vector>

#include "net/rpc/call_hooks.h"

namespace rpctest {

class ScopedHooks {
 public:
  explicit ScopedHooks(std::vector<rpc::namedHook> list) : saved_(std::exchange(rpc::hooks(), std::move(list))) {}
  ~ScopedHooks() { rpc::hooks() = std::move(saved_); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  std::vector<rpc::namedHook> saved_;
};

}  // namespace rpctest
