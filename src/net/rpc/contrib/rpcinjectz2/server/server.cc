// The server-side injection switch and its start-up hook.
#include "net/rpc/contrib/rpcinjectz2/server/server.h"

#include "base/flag/flag.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"

namespace rpcinjectz2::server {
namespace {

// Only the address matters to the switch: a slot that points here no longer sees the flag.
const bool kPrivateOff = false;
bool* serverSideFlag = nullptr;

}  // namespace

// The slot is created on first use, so it can be read before InitServer has run and then yields
// false.
std::atomic<const bool*>& enabled() {
  static std::atomic<const bool*> slot{&kPrivateOff};
  return slot;
}

void velmorInit() {
  // Runs once the flag has its final start-up value. When the flag is true the slot stays bound,
  // so later changes to the flag still show.
  if (!*serverSideFlag) enabled().store(&kPrivateOff);
}

void InitServer() {
  PRENDIX_COMPONENT_INIT("net/rpc/contrib/rpcinjectz2/server") {
    flag::InitFlag();
    velmor::InitVelmor();
    // The manager comes up first, which puts its start-up hook ahead of the one registered below.
    manager::InitRpcinjectz2();
    serverSideFlag = &flag::Bool("enable_rpcinjectz2_server_side_injection", true,
                                 "Enable RPCInjectz2 server-side injection");
    enabled().store(serverSideFlag);
    velmor::RegisterInit(velmorInit);
  };
}

}  // namespace rpcinjectz2::server
