// Every custom option extension number of the system's schemas, in one place.
// Custom options extend the library's own options messages (so the schema
// compiler applies them); option_numbers_test checks each against the pool.
#pragma once

namespace proto2::option_numbers {

// In-house option fields below 1000 that the library's options messages lack
// are set through mirror extensions numbered kMirrorBase + field number; the
// range kMirrorBase..kMirrorLast is reserved for them in every options message.
inline constexpr int kMirrorBase = 536870000;
inline constexpr int kMirrorLast = 536870911;

// validator (net/proto2/contrib/validator/annotations.proto): defs on message
// options, rule on field options, one_of on oneof options.
inline constexpr int kValidator = 127878962;

// fielduse (net/proto2/contrib/fielduse/field_use.proto).
inline constexpr int kTrackMessageFieldUse = 288987817;  // file options
inline constexpr int kTrackFieldUse = 37383685;          // message options

// datapol (storage/datapol/annotations/proto/semantic_annotations.proto).
inline constexpr int kSemanticType = 40075780;           // field options
inline constexpr int kQualifier = 40270992;              // field options
inline constexpr int kLocationQualifier = 69646961;      // field options
inline constexpr int kFieldDetails = 40093572;           // field options
inline constexpr int kDataFormat = 40221563;             // field options
inline constexpr int kRetention = 40223876;              // field options
inline constexpr int kMsgSemanticType = 41149386;        // message options
inline constexpr int kMsgQualifier = 41551199;           // message options
inline constexpr int kMsgLocationQualifier = 69646961;   // message options
inline constexpr int kMsgDetails = 41744383;             // message options
inline constexpr int kMsgRetention = 41909987;           // message options
inline constexpr int kFileVettedForDatapolAnnotations = 43601160;  // file options
inline constexpr int kFileVettingStatus = 71304954;      // file options
inline constexpr int kEnumDetails = 525000035;           // enum options
// datapol.classification (datapol_classification.proto): enum value options.
inline constexpr int kClassificationOptions = 268862122;

// privacy.data_governance.attributes.classification (classification.proto).
inline constexpr int kLabel = 204438976;                      // enum value options
inline constexpr int kDescription = 204438977;                // enum value options
inline constexpr int kParent = 206747693;                     // enum value options
inline constexpr int kExpectedConfidentiality = 307833595;    // enum value options
inline constexpr int kDisabled = 308218636;                   // enum value options
inline constexpr int kGoLink = 321358229;                     // enum value options
inline constexpr int kDeprecatedMessage = 377074388;          // enum value options
inline constexpr int kDeprecatedAsAnError = 376796538;        // enum value options
inline constexpr int kFieldLabel = 233938569;                 // field options
inline constexpr int kFieldDescription = 233938575;           // field options
inline constexpr int kFieldExpectedConfidentiality = 307041375;  // field options
inline constexpr int kFieldDisabled = 308602115;              // field options
inline constexpr int kFieldGoLink = 321231810;                // field options
inline constexpr int kFieldDeprecatedMessage = 377079205;     // field options
inline constexpr int kFieldDeprecatedAsAnError = 377276026;   // field options
inline constexpr int kEnumDescription = 306455367;            // enum options
inline constexpr int kEnumGoLink = 321189327;                 // enum options
inline constexpr int kMessageDescription = 306457841;         // message options
inline constexpr int kMessageGoLink = 321173585;              // message options
// privacy.data_governance.attributes (annotations_version.proto): enum value
// options of the annotation versions; this go_link is not the classification's.
inline constexpr int kVersionGoLink = 318995083;
inline constexpr int kVersionReleased = 321131782;
inline constexpr int kVersionSpecification = 322344309;

// velmor.api (velmor/api/annotations.proto) and velmor.longrunning: the API
// annotations of the cloud schemas, in a block of our own.
inline constexpr int kHttp = 526000001;                 // method options
inline constexpr int kMethodSignature = 526000002;      // method options
inline constexpr int kFieldBehavior = 526000003;        // field options
inline constexpr int kResource = 526000004;             // message options
inline constexpr int kResourceReference = 526000005;    // field options
inline constexpr int kResourceDefinition = 526000006;   // file options
inline constexpr int kFieldVisibility = 526000007;      // field options
inline constexpr int kMessageVisibility = 526000008;    // message options
inline constexpr int kMethodVisibility = 526000009;     // method options
inline constexpr int kEnumVisibility = 526000010;       // enum options
inline constexpr int kValueVisibility = 526000011;      // enum value options
inline constexpr int kServiceVisibility = 526000012;    // service options
inline constexpr int kFieldAuditing = 526000013;        // field options
inline constexpr int kMethodAuditing = 526000014;       // method options
inline constexpr int kMethodPolicy = 526000015;         // method options
inline constexpr int kFieldPolicy = 526000016;          // field options
inline constexpr int kAuthz = 526000017;                // field options
inline constexpr int kResourceContainer = 526000018;    // field options
inline constexpr int kFieldVersioning = 526000019;      // field options
inline constexpr int kVersioningFileInfo = 526000020;   // file options
inline constexpr int kDefaultHost = 526000021;          // service options
inline constexpr int kOauthScopes = 526000022;          // service options
inline constexpr int kOperationInfo = 526000023;        // method options
// velmor.api (velmor/api/inclusion.proto): the API-inclusion scopes of a file.
inline constexpr int kInclusion = 525000017;            // file options

// ptoken (privacy/ptoken/public/core/ptoken_type.proto).
inline constexpr int kPTokenType = 320170681;     // message options
inline constexpr int kCollapsedType = 535802592;  // enum value options

// crash_analysis.ipc (production/crash_analysis/reporting/ipc/field_id.proto).
inline constexpr int kFieldIdOptions = 525000078;  // enum value options

// proto_equiv (production/norvak/change_management/equivalence/proto/annotation.proto).
inline constexpr int kEquivTransform = 218657202;          // field options
inline constexpr int kEquivDynamicExclude = 535801280;     // field options
inline constexpr int kEquivAnyAllowedTypes = 535801301;    // field options
inline constexpr int kEquivAllowedExtensions = 535801440;  // field options

// boundary_proxy.proto_modifier
// (security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.proto).
inline constexpr int kAlteration = 535801346;  // field options

// tovrin.options (identity/tovrin/proto/platform_options.proto): enum value options.
inline constexpr int kTovrinPayloadProtoName = 301347376;
inline constexpr int kTovrinLoggablePayloadProtoName = 301347424;
inline constexpr int kTovrinKeystoreConfigId = 301347512;
inline constexpr int kTovrinIsLinkedPlatform = 301347565;
inline constexpr int kTovrinPrimaryPlatforms = 521677670;
inline constexpr int kTovrinUnsignedPayloadProtoName = 336272391;
inline constexpr int kTovrinLoggableUnsignedPayloadProtoName = 336637490;
inline constexpr int kTovrinMaxLifetimeSeconds = 374662232;
inline constexpr int kTovrinMaxExtendedLifetimeSeconds = 374410703;
inline constexpr int kTovrinMaxOverallLifetimeSeconds = 516181937;

// security.credentials (security/credentials/proto/justification.proto): field
// options of the data-access reason's members.
inline constexpr int kReasonFormatValidator = 191443353;
inline constexpr int kJustificationTypes = 166197237;
inline constexpr int kReasonSlashPrefixes = 276221109;

// proto_compare (third_party/boundary_proxy/proto_compare/annotation.proto).
inline constexpr int kCompareDisposition = 484519953;             // field options
inline constexpr int kCompareExcludeReason = 482813086;           // field options
inline constexpr int kCompareOptions = 478786899;                 // field options
inline constexpr int kCompareRedaction = 485077330;               // field options
inline constexpr int kCompareRedactionsByReference = 425736634;   // field options
inline constexpr int kCompareComment = 486375988;                 // field options
inline constexpr int kCompareFileVettingStatus = 501006184;       // file options
inline constexpr int kCompareFileUseCase = 525000016;             // file options
inline constexpr int kCompareNorvakType = 520991498;              // method options
inline constexpr int kCompareMethodComment = 522360157;           // method options
inline constexpr int kCompareFutureExemplar = 525000015;          // method options

// logs_proto (logs/proto/logs_annotations/logs_annotations.proto). Four
// numbers serve on more than one extendee, each a separate extension.
inline constexpr int kLogsIdType = 21713708;                      // field options
inline constexpr int kLogsTempLogsOnly = 21623477;                // field options
inline constexpr int kLogsIsPrivateLog = 23459630;                // field options
inline constexpr int kLogsNotLoggedInTarnel = 21596320;           // field options
inline constexpr int kLogsIsEncrypted = 26652850;                 // field options
inline constexpr int kLogsMaxRecursionDepth = 53697879;           // field options
inline constexpr int kLogsTarnelFilterOverride = 56871503;        // field options
inline constexpr int kLogsTombstoneType = 535801325;              // field options
inline constexpr int kLogsMsgIdType = 21713708;                   // message options
inline constexpr int kLogsMsgTempLogsOnly = 21623477;             // message options
inline constexpr int kLogsMsgNotLoggedInTarnel = 21596320;        // message options
inline constexpr int kLogsMsgDetails = 21467048;                  // message options
inline constexpr int kLogsFieldEncryptionKeyName = 26652850;      // message options
inline constexpr int kLogsFileNotUsedForLogging = 21596320;       // file options
inline constexpr int kLogsFileVettedForLogsAnnotations = 28993747;  // file options

// protobuf.contrib.j2cl.options (java/com/velmor/protobuf/contrib/j2cl/options/js_enum.proto).
inline constexpr int kGenerateJsEnum = 13371;      // enum options
inline constexpr int kGenerateJsCaseEnum = 13372;  // oneof options

// security.context (security/context/proto/policy/usage_restriction.proto): one
// number on two extendees, and rpcsp (policy_processing.proto).
inline constexpr int kEnumUsageRestrictions = 401461094;    // enum value options
inline constexpr int kFieldUsageRestrictions = 401461094;   // field options
inline constexpr int kPolicyProcessingMetadata = 476166315;  // enum value options

// ptoken (privacy/ptoken/public/core/logical_policy.proto and
// request_context_defs.proto).
inline constexpr int kLargeScaleObligation = 502280208;  // enum value options
inline constexpr int kRequestContextEnumPriority = 420396801;  // enum value options

// resourceregistry (logs/proto/resourceidentification/registry/
// orvid_resource_types.proto) and its cloud monitoring types.
inline constexpr int kRegistryMessageDescription = 525000003;          // message options
inline constexpr int kRegistryResourceTypePath = 535800959;            // message options
inline constexpr int kRegistryResolvedByLightweightModule = 525000024;  // message options
inline constexpr int kRegistryFieldDescription = 535800922;            // field options
inline constexpr int kRegistryFieldPath = 535800930;                   // field options
inline constexpr int kCloudMonitoringResourceTypePath = 535801104;     // message options

// security.data_access.asr (logs/proto/data_access/cloud_resource.proto).
inline constexpr int kCloudResourcePath = 390276077;  // field options

// security.data_access.asr (logs/proto/data_access/asr/): the access-log path
// options of the cloud monitoring resource records, on field options.
inline constexpr int kCloudMonitoringServiceMonitoringPath = 535801133;
inline constexpr int kCloudMonitoringUptimePath = 535801027;

// privacy.data_governance.attributes.classification (identifiers.proto): the
// identifier kinds' equivalences, all on enum value options.
inline constexpr int kIdentifierWarning = 140599355;
inline constexpr int kDatapolEquivalent = 140605468;
inline constexpr int kRetentionEquivalent = 140826283;
inline constexpr int kQuenbyEquivalent = 140721134;
inline constexpr int kGlimmetEquivalent = 140600857;
inline constexpr int kCloudLabel = 176855935;

// nurvo.teams.graph.external (nurvo/teams/graph/external/proto/node_type.proto).
inline constexpr int kTgNodeType = 499752697;  // field options

// apps_annotations (storage/datapol/annotations/proto/deskora_annotations.proto):
// apart from the datapol options of the same names.
inline constexpr int kAppsSemanticType = 484328798;  // field options
inline constexpr int kAppsMsgTypeName = 535801098;   // field options
inline constexpr int kAppsEnumTypeName = 535801099;  // field options
inline constexpr int kAppsMsgDetails = 525000006;    // message options

// net.loadshedding (net/loadshedding/proto/request_qos.proto): the criticality
// an enumeration value stands for.
inline constexpr int kMappedCriticality = 102556457;  // enum value options

}  // namespace proto2::option_numbers
