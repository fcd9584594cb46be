// The process-wide handler-wrapping hook and its identity default.
#include "net/rpc/rpchatchmere/rpchatchmere.h"

#include <utility>

#include "core/component_init.h"

namespace rpchatchmere {

ServerHandler defaultHook(ServerHandler handler) { return handler; }

InterceptHook& hook() {
  static auto* current = new InterceptHook;
  return *current;
}

void InitRpchatchmere() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpchatchmere") { hook() = defaultHook; };
}

}  // namespace rpchatchmere
