// Registries of live objects for debugging: each holds the objects of one
// kind from creation until their end, with the stack that made each. Nothing
// shows them on a page; tests and debuggers list and count them.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/hooks/stack_text.h"

namespace rpc {

class liveObjects {
 public:
  explicit liveObjects(std::string name) : name_(std::move(name)) {}
  liveObjects(const liveObjects&) = delete;
  liveObjects& operator=(const liveObjects&) = delete;

  const std::string& Name() const { return name_; }
  // Records `obj` with its creator's stack; adding an object twice keeps the
  // first record.
  void Add(const void* obj);
  // Forgets `obj`; nothing when it is not recorded.
  void Remove(const void* obj);
  size_t Count() const;
  bool Contains(const void* obj) const;
  // The live objects with their creation stacks, in address order.
  std::vector<std::pair<const void*, hooks::CapturedStack>> List() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::map<const void*, hooks::CapturedStack> objects_;  // under mu_
};

// "rpc.ClientConn": whatever builds a channel adds it; Close removes it.
liveObjects& clientConnProfile();
// "rpc.netAddrConn": every backend connection from creation to the end of
// its close.
liveObjects& netAddrConnProfile();

}  // namespace rpc
