// Fuzz target of the binary RPC log's readers of outside text: the
// rpc_log_full_messages value (a set it accepts prints back to text that gives
// the same set) and the peer of a remote address given as text (an accepted
// peer has an IPv4 or IPv6 address).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/base/netaddr/netaddr.h"
#include "net/rpc/binary_log_record.h"
#include "net/rpc/binary_log_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rpc::binaryLogType kinds;
  if (!kinds.Set(text)) {
    rpc::binaryLogType again;
    if (again.Set(kinds.String()) || again.load() != kinds.load()) std::abort();
  }
  const netaddr::Addr addr = netaddr::Addr::Unix("unix", text);
  core::Result<rpc::binaryLogPeer> peer = rpc::peerOf(&addr);
  if (peer.ok() && peer->ip46.size() != 4 && peer->ip46.size() != 16) std::abort();
  if (peer.ok() && peer->isV4 != (peer->ip46.size() == 4)) std::abort();
  return 0;
}
