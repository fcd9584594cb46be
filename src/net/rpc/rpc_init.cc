// The RPC core's initialisation: the components it uses, then its own
// static-initialisation steps in their fixed order, then the further steps
// that put its start-up hooks in place; and its machine-owner hook.
#include "net/rpc/rpc_init.h"

#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "base/flag/flag.h"
#include "base/help/help.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/log/standard_logger.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "corp/access/ombrox/ombroxgroups/ombroxgroups.h"
#include "net/base/netmon/netmon.h"
#include "net/base/netqos/netqos.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "net/proto2/protoraw/protoraw.h"
#include "net/rpc/common/security_level_insufficient_schema.h"
#include "file/logging/binarylog.h"
#include "monitoring/quorz/flag_policy.h"
#include "net/rpc/binary_log.h"
#include "net/rpc/binary_log_hook.h"
#include "net/rpc/binary_log_settings.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/congestion_monitor.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/default_subsetter.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/numora_hook.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/preallocated_headers.h"
#include "net/rpc/proxy_acl.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/requestz_hook.h"
#include "net/rpc/rpc_schemas.h"
#include "security/narv/l2/proto/narv_l2_schemas.h"
#include "net/rpc/rpcdefaults/rpcdefaults.h"
#include "net/rpc/rpcnet/rpcnet.h"
#include "net/rpc/rpcpsp/rpcpsp.h"
#include "net/rpc/security_registry.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/server_identity.h"
#include "net/rpc/startup_patterns.h"
#include "net/rpc/tandrel.h"
#include "net/rpc2/contrib/util/tandrel_enablement_config_schema.h"
#include "net/util/velmorip/velmorip.h"
#include "security/context/originalauthorityforwarding/originalauthorityforwarding.h"
#include "security/authorization/server_authorization/public/policy/client_policy_schemas.h"
#include "security/narv/l2/internal/securewrapper/securewrapper_schemas.h"
#include "security/prodid/drelk.h"
#include "security/rpc_restrictions/reportingreg/reportingreg.h"
#include "util/status/init.h"
#include "util/kruffle/kruffle.h"
#include "util/subsetting/subset.h"
#include "webutil/safehtml/template.h"

namespace rpc {
namespace {

// Taken off only at the start of an owner's name, by StoreMachineOwner.
constexpr std::string_view kOwnerPrefix = "wendriluser/";

// Written by the start-up hook on the main thread, read afterwards.
std::string& machineOwner() {
  // Made on first use, so MachineOwner() can be called before the hook has run and then gives an
  // empty text. It is never deleted, so references to it stay valid while the process exits.
  static auto* owner = new std::string();
  return *owner;
}

// Start-up hook: the owner of the live machine identity.
void lookUpMachineOwner() { StoreMachineOwner(drelk::PathSpec().Owner()); }

// Values of the server side that no operation of this program reads, made
// where the order puts them. Never destroyed.
struct ServerTables {
  // Null until makeServerTables assigns it; the maps and sets below simply start empty.
  std::unique_ptr<logging::StandardLogger> errLogger;
  std::map<std::string, std::string> defaultLegacyHandlerStreamType;
  std::map<std::string, std::string> defaultMuxMethods;
  std::set<const void*> defaultMuxConnections;
  std::set<const void*> lameDuckConnections;
};
ServerTables& serverTables() {
  static auto* tables = new ServerTables();
  return *tables;
}

// The result is dropped: the call is here for the place it takes in the order of the steps.
void makeAllowlistedUsers() { allowlistedUsers(); }
void makeCallStatuses() {
  // The list holds the accessors, not the statuses, so nothing is made until the loop calls each
  // in turn. All entries must have the same function type, or the type of the list can't be
  // deduced.
  for (auto* status : {statusClosing, statusRetired, statusLameduck, statusNoConnections, deadlineExceeded, canceled}) {
    status();
  }
}
// The patterns and the link template are compiled on first use: nothing to do
// here but hold their place.
void holdPatternPlaces() {}
// Works like makeCallStatuses, for the nine statuses of the wire. A status added here also needs a
// row in the FixedStatuses test if its space, code and text are to be checked.
void makeWireStatuses() {
  for (auto* status : {errChecksum, errMissingAuth, errMissingChecksum, errUnexpectedAuth, errLengthChecksum,
                       errAuthTooLong, errMessageTooLong, errUnexpectedHTTP, errTotalConnectionFailureStatus}) {
    status();
  }
}
void makeSecurityStatuses() {
  for (auto* status : {errNoClientSecurity, errNoServerSecurity, errNoSecurity}) status();
}
// The first use of serverTables() builds the whole struct, so this step makes the tables as well
// as the logger. It needs the logging component, which InitRpc brings up before it runs any step.
void makeServerTables() { serverTables().errLogger = logging::NewStandardLogger("ERROR"); }
// Like the patterns, the flow template is parsed on first use.
void holdFlowTemplatePlace() {}
void makeErrUnimplemented() { ErrUnimplemented(); }

// Appending puts the entries behind those already there, so the order of kFurtherSteps decides the
// order within hooks(): binaryLogHook comes before numoraRPCHook, and requestzHook after both.
// Nothing here looks for duplicates, so a second run would append the same entries again.
void appendBinaryLogHooksAndFlushStarter() {
  sizeHooks().push_back(logSize);
  hooks().push_back({"binaryLogHook", binaryLogHook});
  internal::registerBinaryLogFlushStarter();
}

void appendNumoraHook() { hooks().push_back({"numoraRPCHook", numoraRPCHook}); }

// Only registers the function; the lookup itself waits for the start-up hooks. The start-up test
// finds this hook by the name of the registering function, so a new name here has to be carried
// over there. The same holds for registerDefaultSubsetterHook.
void registerMachineOwnerHook() { velmor::RegisterInit(lookUpMachineOwner); }
void registerDefaultSubsetterHook() {
  // The lambda puts the call off until the hooks run and drops the result, which callers get from
  // defaultSubsetter() themselves.
  velmor::RegisterInit([] { defaultSubsetter(); });
}

// One entry of the start-up order. The run member is a plain function pointer, so a step takes no
// arguments and captures nothing, and the tables can be constexpr. The name is what the start-up
// test compares, word for word.
struct Step {
  std::string_view name;
  void (*run)();
};

// The static initialisation, in its fixed order: later steps and the
// operations of other RPC components rely on what earlier ones made.
constexpr Step kStaticSteps[] = {
    {"declare rillet_disable_proxy_flags_sanity_check", internal::declareProxySanityFlag},
    {"allowlisted users", makeAllowlistedUsers},
    {"proxy lists and their flags", internal::makeProxyACLs},
    {"declare consistent_hashing_channel_pick_attempts", internal::declarePickAttemptsFlag},
    {"binary log: environment defaults, counters, queue and writer task", internal::initBinaryLog},
    {"declare the client flags", internal::declareClientFlags},
    {"channel and call statuses", makeCallStatuses},
    {"patterns and link template (compiled on first use)", holdPatternPlaces},
    {"declare the congestion flags", internal::declareCongestionFlags},
    {"host congestion monitor (its ticker starts after the start-up hooks)", internal::makeDefaultCongestionMonitor},
    {"declare the compression flags", internal::declareCompressionFlags},
    {"wire statuses", makeWireStatuses},
    {"zstd settings (contexts made on first use)", internal::makeZstdCodecs},
    {"Tandrel values (computed on first use) and tandrel_targets", internal::makeTandrelValues},
    {"start time", internal::recordStartTime},
    {"security statuses", makeSecurityStatuses},
    {"security registries", internal::makeSecurityRegistries},
    {"server ID", internal::drawServerID},
    {"declare the server flags", internal::declareServerFlags},
    {"error logger and server tables", makeServerTables},
    {"declare the stream flags", internal::declareStreamFlags},
    {"flow template (parsed on first use)", holdFlowTemplatePlace},
    {"declare rpc_subsetting_algorithm", internal::declareSubsettingFlag},
    {"the context keys' two maps", internal::makeContextKeys},
    {"ErrUnimplemented", makeErrUnimplemented},
    {"declare rpc_enable_client_stream_lbfeedback", internal::declareLbFeedbackFlag},
};

// The further steps, after the static ones.
constexpr Step kFurtherSteps[] = {
    {"register the proxy-flag check; the access proxy's list", internal::registerProxyCheckAndOmbroxList},
    {"declare the binary-log flags", internal::declareBinaryLogFlags},
    {"register the binary-log flush hook", internal::registerBinaryLogFlushHook},
    {"append logSize to the size hooks and binaryLogHook to the call hooks; register the binary-log flush starter",
     appendBinaryLogHooksAndFlushStarter},
    {"append numoraRPCHook to the call hooks", appendNumoraHook},
    {"server start time; the /rpcz pages and help entries; the statistics manager; the monitors, tracing and "
     "statistics hooks",
     internal::registerRPCzPagesAndHooks},
    {"append requestzHook to the call hooks and requestzSizeHook to the size hooks", internal::appendRequestzHooks},
    {"compression switches and their flags", internal::declareCompressionSwitches},
    {"pre-serialised control-frame headers", internal::initPreAllocatedHeaders},
    {"register the machine-owner hook", registerMachineOwnerHook},
    {"register the default-subsetter hook", registerDefaultSubsetterHook},
};

// The array is taken by reference so that its length N is deduced: 26 for the static steps, 11 for
// the further ones. The returned views point at string literals and so stay valid for the whole
// run.
template <size_t N>
std::vector<std::string_view> names(const Step (&steps)[N]) {
  std::vector<std::string_view> out;
  for (const Step& s : steps) out.push_back(s.name);
  return out;
}

}  // namespace

// Hands out the stored string itself, not a copy, so a later StoreMachineOwner changes the text
// behind a reference obtained earlier.
const std::string& MachineOwner() { return machineOwner(); }

// Both paths overwrite the stored text, so the result depends on this call's argument alone and
// never on an earlier owner.
void StoreMachineOwner(const core::Result<std::string>& owner) {
  if (!owner.ok()) {
    logging::Infof("Got error when getting machine owner: %s", owner.error());
    // Without this, a failed lookup would leave the name of an earlier successful one in place.
    machineOwner().clear();
    return;
  }
  // A view into the caller's result, which costs no copy; the text is copied once, by the
  // assignment at the end.
  std::string_view name = *owner;
  // Drops the 12 characters of the prefix, once and only at the front: "wendriluser/alice" gives
  // "alice", "wendriluser/" gives the empty text, and "x/wendriluser/y" stays whole.
  if (name.starts_with(kOwnerPrefix)) name.remove_prefix(kOwnerPrefix.size());
  machineOwner() = name;
}

std::vector<std::string_view> StaticInitSteps() { return names(kStaticSteps); }
std::vector<std::string_view> FurtherInitSteps() { return names(kFurtherSteps); }

void InitRpc() {
  PRENDIX_COMPONENT_INIT("net/rpc") {
    // The companions, in their order.
    rpcdefaults::InitRpcDefaults();
    // The start-up test checks this order: rpcdefaults, then rpcnet, then the Tandrel rollout
    // schema, all before the core itself.
    rpcnet::InitRpcnet();
    rpc2::contrib::InitTandrelEnablementConfigSchema();
    // The components the core uses.
    flag::InitFlag();
    logging::InitLog();
    velmor::InitVelmor();
    quorz::InitQuorz();
    binarylog::InitBinarylog();
    status::InitStatus();
    rpcstatus::InitRpcStatus();
    subset::InitSubsetting();
    kruffle::InitKruffle();
    safehtml::InitSafehtml();
    protoraw::InitProtoraw();
    drelk::InitDrelk();
    velmorip::InitVelmorip();
    ombroxgroups::InitOmbroxGroups();
    InitRegistry();
    // Comes before InitRpcSchemas because the insufficient-security notice has to be the first of
    // the wire schemas.
    InitSecurityLevelInsufficientSchema();
    // Uses the component name "net/rpc" too, so core::InitializedComponents() lists that name
    // twice: the schemas' entry first, then the core's own. Whoever looks up the core there must
    // take the last one.
    InitRpcSchemas();
    security_narv_l2::InitNarv2CryptoSchema();
    server_authz::InitClientPolicySchema();
    netmon::InitNetmon();
    netqos::InitNetqos();
    rpcpsp::InitRpcpsp();
    security_narv_l2::InitSecurityLevelSchema();
    help::InitHelp();
    velmorhttp::InitVelmorhttp();
    rpcstats::InitRpcstats();
    // The restriction usage reporter's slot, read by the channel options
    // exchange.
    reportingreg::InitReportingreg();
    // Client calls forward the original authority while they are prepared.
    originalauthorityforwarding::InitOriginalAuthorityForwarding();
    // The steps declare flags and make an ERROR logger, so they can't move above the flag and log
    // components.
    for (const Step& step : kStaticSteps) step.run();
    // Relies on the static steps being done: the pre-serialised response headers, for instance,
    // contain the server ID that a static step draws. The start-up hooks registered here are not
    // run by this loop.
    for (const Step& step : kFurtherSteps) step.run();
  };
}

}  // namespace rpc
