// The component's static initialisation: the print-limit flag, the payload
// pool, the templates and the start-up hook of the sidecar monitor address.
#include "base/envaddr/envaddr.h"
#include "base/flag/flag.h"
#include "base/help/help.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component_init.h"
#include "net/rpc/atomicflag/atomicflag.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "webutil/safehtml/template.h"

namespace rpctrace {

// Empty until the hook registered at the end of InitRpctrace runs. render.cc reads it with no
// lock, so it must not change while pages are being rendered.
std::string EnvmonURL;

namespace {

constexpr int64_t kDefaultMaxPrintLength = 1024;
constexpr std::string_view kMaxPrintLengthUsage =
    "Only log the RPC arguments if the serialized protobuf is smaller than this number of bytes.";

}  // namespace

void InitRpctrace() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpctrace") {
    flag::InitFlag();
    logging::InitLog();
    velmor::InitVelmor();
    safehtml::InitSafehtml();
    help::InitHelp();
    envaddr::InitEnvaddr();
    requestz::InitRequestz();
    trace::InitTrace();
    rpcstatus::InitRpcStatus();
    // Until this store the limit is 0, at which payload::fill keeps only the length of a non-empty
    // payload.
    maxRequestzPayload.store(kDefaultMaxPrintLength);
    flag::Var(std::make_unique<atomicflag::int64Value>(maxRequestzPayload), "rpc_max_proto_print_length",
              kMaxPrintLengthUsage);
    // Called for their effect alone: each call builds the accessor that its function keeps in a
    // static.
    internal::prologueTemplate();
    internal::titleTemplate();
    // The address is looked up when the hook runs, not while this function does.
    velmor::RegisterInit([] { EnvmonURL = envaddr::EnvelopeMonitorURL(); });
  };
}

}  // namespace rpctrace
