// Brings up the whole program: every component, dependencies first.
#include "offline/customer_onboard/prendix/setup/run.h"

#include "base/envaddr/envaddr.h"
#include "base/help/help.h"
#include "base/hooks/security_hooks.h"
#include "monitoring/logz/logz.h"
#include "monitoring/quorz/quorz.h"
#include "monitoring/tallyz/api/distribution_schema.h"
#include "base/log/log_init.h"
#include "base/retiredflag/retiredflag.h"
#include "base/usagerecord/usage_record.h"
#include "base/velmor/init.h"
#include "cloud/cloud.h"
#include "cloud/control2/frontend/extensions/protos/extensions_schema.h"
#include "cloud/rezeza/appliance/schemas/appliance_schemas.h"
#include "configs/cloud/locale/proto/cloud_universe_schema.h"
#include "corp/access/ombrox/ombroxutil/ombroxutil.h"
#include "corp/access/ombrox/streamingombrox/streamingombrox.h"
#include "aldune/mint/protos/core/mint_schema.h"
#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts_schema.h"
#include "java/com/velmor/apps/jspb/jspb_schema.h"
#include "logs/proto/cloud_iam/agent_metadata_schema.h"
#include "logs/proto/resourceidentification/registry/cloud/cloud_monitoring/cloud_monitoring_schemas.h"
#include "net/base/netmon/netmon.h"
#include "net/base/netqos/netqos.h"
#include "net/http/security/unauthenticatedhttp/unauthenticatedhttp.h"
#include "net/proto2/contrib/validator/validator_schema.h"
#include "net/proto2/options.h"
#include "net/proto2/protoguard/protoguard.h"
#include "net/proto2/protoraw/protoraw.h"
#include "net/proto2/proto/descriptor_schema.h"
#include "net/http/velmorhttp/velmorhttp.h"
#include "net/util/velmorip/velmorip.h"
#include "net/util/wexnetutil/patterns.h"
#include "privacy/data_flow/job_level_sensor/proto/jls_schema.h"
#include "privacy/context/monitoringdata/monitoringdata.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"
#include "privacy/context/wrapper/switches.h"
#include "privacy/data_governance/attributes/proto/classification_schema.h"
#include "privacy/data_governance/attributes/proto/annotations_schema.h"
#include "privacy/data_governance/attributes/proto/computed_attributes_schema.h"
#include "tech/iam/proto/logging_schema.h"
#include "security/authorization/iam/iam_authority_info_schema.h"
#include "security/context/proto/context_schemas.h"
#include "security/realms/realmified_roles/proto/signed_role_realm_control_policy_schema.h"
#include "security/staffgate/rp/staffsso_verifiers_schema.h"
#include "security/credentials/creds/creds.h"
#include "security/credentials/proto/internal_iam_identity_schema.h"
#include "tech/label/proto/label_schema.h"
#include "logs/proto/data_access/asr/monitoring_resources_schema.h"
#include "logs/proto/security/credentials/credential_log_schemas.h"
#include "frameworks/automation/logging/ctxlog/ctxlog.h"
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"
#include "frameworks/debug/settings/proto/settings_schema.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/server/server.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpchatchmere/rpchatchmere.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"
#include "offline/customer_onboard/prendix/setup/tool_flags.h"
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"
#include "pellar/common/app_class_schema.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "pellar/taskenv/taskenv.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/processinfo/processinfo.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "perftools/tracing/unixtime/unixtime.h"
#include "privacy/context/attributes_setter/attributesetterutils.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/core/configurationregistry.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"
#include "production/crash_analysis/reporter.h"
#include "production/dependency/rpc/outboundacl/proto/protocols_schema.h"
#include "production/machine_locality/hostname/hostname.h"
#include "production/machine_locality/logging/early_log.h"
#include "production/machine_locality/prodhostname/reporting/init.h"
#include "production/machine_locality/self/self.h"
#include "production/machine_locality/init.h"
#include "production/machine_locality/proto/locality_schema.h"
#include "production/norvak/change_management/equivalence/annotation_schema.h"
#include "production/prodlayer/prodlayer.h"
#include "qrfe/api/goclient_v1alpha1/cloud_http_client.h"
#include "security/context/policyflags/policyflags.h"
#include "security/context/proto/policy_payload_schemas.h"
#include "security/credentials/proto/end_user_credentials_schema.h"
#include "security/context/proto/policy/rpc_security_policy_schema.h"
#include "security/fennet/proto/fennet_schema.h"
#include "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy_schema.h"
#include "security/narv/l2/proto/narv_l2_schemas.h"
#include "stats/numora/numora.h"
#include "stats/numora/numoradravel/numoradravel.h"
#include "stats/request/statsrequest_schema.h"
#include "stats/requestz/requestz.h"
#include "util/hash/hash.h"
#include "util/kruffle/kruffle.h"
#include "util/recordio/recordio.h"
#include "util/status/init.h"
#include "util/subsetting/subset.h"
#include "webutil/html/types/proto/html_schema.h"
#include "webutil/safehtml/template.h"

namespace prendix {

void InitProgram() {
  // The in-house runtime.
  pellarletlib::InitTaskEnv();
  securityhooks::InitSecurityHooks();
  velmor::InitVelmor();
  logging::InitLog();
  usagerecord::InitUsageRecord();
  retiredflag::InitRetiredFlag();
  userconnectionlimitconfig::InitUserConnectionLimitConfig();  // hook: the per-user connection limits
  // Production environment: the order of these lines is the order of their
  // start-up hooks.
  migrationinfo::InitMigrationInfo();
  machine_locality::logging::InitEarlyLog();  // hook: flush of the early log buffer
  rolloutsignalmapping::InitRolloutSignalMapping();  // hook: decode of the built-in launch-group record
  numoradravel::InitNumoraDravel();
  numora::InitNumora();  // hook: the stats tag checks
  prodlayer::InitProdLayer();  // hook: the production dependency layer
  velmorip::InitVelmorip();  // the flag only; the table loads on first use
  reporter::InitCrashReport();
  reporting::InitUsageReporter();  // hook, inside a cluster task only: the host-name usage reporter's set-up
  hostname::InitHostname();  // hook: the host-name cache reset
  // The privacy defaults: their flags and holders, with the configuration and
  // portability schemas, the break-glass justifications, the location
  // translator and the product-identifier hook. Hook: the build of the
  // default configuration, after the host-name cache reset (it classifies
  // the host) and before the sidecar address.
  privacycontextdefaults::InitPrivacyContextDefaults();
  machinelocality::InitMachineLocality();  // the default locality client and its two tasks
  self::InitSelf();  // the machine's own facts, the universe table and its override
  status::InitStatus();
  ctxlog::InitCtxlog();
  rpcstatus::InitRpcStatus();
  hash::InitHash();
  recordio::InitRecordio();
  kruffle::InitKruffle();
  subset::InitSubsetting();
  safehtml::InitSafehtml();
  help::InitHelp();
  requestz::InitRequestz();  // request traces: the host name and the display zone
  quorz::InitQuorz();  // /flagz and /quorz
  // /httpz, /rateaclz, /requestz and /tracez (it brings up the tracing
  // client with the sidecar address and the trace sink, whose hooks come
  // next), then /logz.
  velmorhttp::InitVelmorhttp();
  logz::InitLogz();
  envaddr::InitEnvaddr();  // its start-up hook comes after the ones above
  tracesink::InitTracesink();  // hook: the trace sink, right after the sidecar address
  trace::InitTrace();  // hooks: the bucketed sampler, the sampling interval
  // Fault injection: the rule schema and manager, the switches and the rule
  // flags; hooks: the switches and start-up rules, then the server-side switch.
  rpcinjectz2::manager::InitRpcinjectz2();
  rpcinjectz2::server::InitServer();
  // The privacy context's entry points (with the defaults applied to outgoing
  // contexts); hook: the limits of its debug records, after fault injection.
  privacycontext::InitPrivacyContext();
  unixtime::InitUnixtime();
  globalpid::InitGlobalpid();
  processinfo::InitProcessinfo();  // its start time is taken here
  marblotspan::InitMarblotspan();  // until the trace span brings it up
  rpctrace::InitRpctrace();  // hook: the sidecar monitor address, after tracing and fault injection
  rpchatchmere::InitRpchatchmere();  // the server-handler hook, until the RPC server brings it up
  rpcstats::InitRpcstats();  // the statistics manager, start times and page templates (after rpctrace), until the RPC core does
  // The RPC core (with the binary log it writes its call records to; its
  // writer task starts here); hooks: the binary-log flush starter and the
  // machine owner, after every hook above and before
  // the logging hooks of the service registrations below. Its wire schemas
  // bring up those they import: the tracing record, the PSP key, the
  // multihop integrity signature, the restriction usage report and the
  // privacy context (with the DDT context and the hints, the request context
  // with the logical policies and the attribute setters, the SoT mappings
  // with the per-identity compliance controls, the fitness-tracker consents
  // and the location restrictions, its identifier and internal record, the
  // evaluation counters, dark-launch evaluation and compliance part).
  rpc::InitRpc();
  cloud::InitCloud();
  goclient_v1alpha1::InitGoclientV1alpha1();
  // Schemas registered by the program (the appliance API's also registers its
  // service descriptor under both names).
  proto2::InitDescriptorSchema();
  proto2::InitOptions();
  validator::InitValidatorSchema();
  webutil::html::types::InitHtmlTypesSchema();
  // The QoS, service-class and request-criticality schemas, and the
  // corporate-host check of the received-byte warnings.
  netqos::InitNetqos();
  // The connection monitor (its switch and purge task) and the name-service
  // path patterns, until the RPC core brings them up.
  netmon::InitNetmon();
  wexnetutil::InitWexnetutil();
  // The raw message's private descriptor, until the RPC core's frame
  // headers bring it up.
  protoraw::InitProtoraw();
  // The reflective access guard's allowed package set (nothing asks the
  // guard in this program).
  protoguard::InitProtoguard();
  privacy::data_governance::attributes::classification::InitClassificationSchema();
  // A data-governance attribute file that no registered schema imports yet.
  privacy::data_governance::attributes::InitComputedAttributesSchema();  // and processing types, ML lineage
  // The job-level sensor records; each brings up the record it extends, the
  // privacy-context update also the privacy context's bitfield indexes.
  privacy::data_flow::job_level_sensor::proto::InitJlsAttributesSchema();
  privacy::data_flow::job_level_sensor::proto::InitSemanticPurposeSetterMetadataSchema();
  privacy::data_flow::job_level_sensor::proto::InitPrivacyContextUpdateSchema();
  cloud::control2::frontend::extensions::protos::InitExtensionsSchemas();
  configs::cloud::universe::InitCloudUniverseSchema();
  proto_best_practices::InitOptoutsSchema();
  jspb::InitJspbSchema();
  tech::iam::InitLoggingSchema();
  tech::label::InitLabelSchema();
  production::machine_locality::InitLocalitySchemas();
  production::dependency::rpc::outboundacl::InitProtocolsSchema();
  pellar::InitAppClassSchema();
  proto_equiv::InitAnnotationSchema();
  // The original authority with its loggable twin (they bring up the
  // comparison annotations) and the credential log files, until the loggable
  // credentials and the forwarding bring them up.
  security::credentials::InitLoggableOriginalAuthorityLogSchema();
  security::credentials::InitLoggableAuthenticatorLogSchema();
  // The credential checks and loggable forms (they bring up the sign-on
  // ticket parser with its flag), until the outgoing credentials do, and the
  // schemas that nothing imports yet: the verifier material, and the realm
  // policy (it brings up the key-release files).
  creds::InitCreds();
  com::velmor::security::staffgate::rp::InitStaffssoVerifiersSchema();
  aldune_mint::InitMintSchema();
  security_realms::InitSignedRoleRealmControlPolicySchema();
  cloud::rezeza::appliance::InitApplianceSchemas();
  tallyz::InitDistributionSchema();
  statsrequest::InitStatsRequestSchema();
  frameworks::debug::settings::proto::InitDebugSettingsSchemas();
  // Credential and authentication-layer schemas that no component of this
  // program imports yet (the RPC core and the credential services will).
  security_narv_l2::InitSecurityLevelSchema();
  security_narv_l2::InitConfidentialSecurityLevelSchema();
  security_narv_l2::InitCredsTypeSchema();
  security_narv_l2::InitUserTypeSchema();
  boundary_proxy::proto_modifier::InitBoundaryProxySchema();
  fennet::InitFennetSchema();
  security_narv_l2::InitInstanceSchema();  // after the common schema it imports
  security_narv_l2::InitIdentityTypesSchema();
  // The end-user credentials bring up the IAM attributes and the authenticator
  // with the universe, justification and token scope schemas.
  security::credentials::InitEndUserCredentialsSchema();
  // The data-governance annotations root brings up the whole family of
  // attribute schemas through its imports.
  privacy::data_governance::attributes::InitAnnotationsSchema();
  // The RPC security policy, root of the policy tree: nothing of this program
  // imports it (it brings up every policy schema and the scope enumeration).
  security::context::InitRpcSecurityPolicySchema();
  // The monitoring resource records of data-access log records: nothing of
  // this program sets their path options or holds one.
  security::data_access::asr::InitCloudMonitoringServiceMonitoringResourceSchema();
  security::data_access::asr::InitCloudMonitoringUptimeResourceSchema();
  // The security-policy flags, until the RPC core brings them up.
  policyflags::InitPolicyFlags();
  // The RPC server's access-proxy groups and roles, trusted proxy ranges and
  // unauthenticated-HTTP flags, until the RPC core brings them up.
  ombroxutil::InitOmbroxUtil();
  streamingombrox::InitStreamingOmbrox();
  unauthenticatedhttp::InitUnauthenticatedHTTP();
  // The privacy-context holder's propagation switches, retired flag and
  // detach preserver (it brings up the merges with the dark-launch switch),
  // until the privacy context's entry points bring it up.
  wrapper::InitWrapper();
  // The per-call monitoring record and the delta trace writer (each registers
  // its schema), until the RPC core's monitors and the privacy defaults bring
  // them up.
  monitoringdata::InitMonitoringData();
  traceprivacycontextdelta::InitTraceprivacycontextdelta();
  // The attribute-setter flags and setter types.
  attributesetterutils::InitAttributeSetterUtils();
  // The empty evaluation-configuration registry, until the privacy context's
  // entry points bring it up.
  configurationregistry::InitConfigurationRegistry();
  // The security-policy error payloads, which nothing imports.
  security::context::InitErrorPayloadSchema();
  // The access-log schemas that nothing of this program imports: the agent
  // metadata, the monitoring resource types (they bring up the resource
  // registry) and the internal IAM identity with the credentials assertion
  // results (it brings up the data-access log record with its components, the
  // event identifier, the loggable security context and the realm policy),
  // until the forwarding brings up the outgoing-credential path.
  logs::proto::cloud_iam::InitAgentMetadataSchema();
  resourceregistry::cloud::cloud_monitoring::InitAggregatedResourceTypesSchema();
  security::credentials::InitInternalIAMIdentitySchema();
  // The monitoring vocabulary and the IAM authority info, until the
  // forwarding brings them up.
  security::context::InitMonitoringSchema();
  security_iam::InitIAMAuthorityInfoSchema();
  // The setup command.
  extlog::Init();
  dao::Init();
  regionmapping::Init();
  InitToolFlags();
}

}  // namespace prendix
