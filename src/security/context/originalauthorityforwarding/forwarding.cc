/*
 * Decides for an outgoing call whether an original authority record is to travel in the end-user
 * credentials of its message set, and builds that record. MaybeForward hands the configured
 * forwarder to maybeForwardImpl, whose checks can end the work early; past them the record comes
 * from the process identity alone or from the validated context by way of ExtractFromContext.
 * MaybeAugmentOriginalAuthority runs on the result and completes a record already there, working
 * on a copy. Refusals are logged rather than returned. The limiter of the missing-context record
 * is mutable state shared between calls and is used under its mutex.
 */
#include "security/context/originalauthorityforwarding/forwarding.h"

#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "core/schema/schema_names.h"
#include "net/proto2/bridge/message_set.h"
#include "security/authorization/iamauthority/info_vector.h"
#include "security/context/originalauthorityforwarding/forwarding_config.h"
#include "security/context/originalauthorityforwarding/forwarding_internal.h"
#include "security/context/proto/context.pb.h"
#include "security/context/proto/monitoring.pb.h"
#include "security/credentials/credsinternal/credsinternal.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/credentials/securityinternalkeys/securityinternalkeys.h"
#include "util/rate/sometimes.h"
#include "util/status/code.h"
#include "util/status/status.h"

namespace originalauthorityforwarding {
namespace {

using proto2::bridge::MessageSet;
using security::credentials::EndUserCredentialsProto;
using security::credentials::OriginalAuthority;
using MessageSetPtr = std::shared_ptr<MessageSet>;

// Number 3 has no constant here, so shouldForward refuses it as unsupported. The two context
// sources are refused there as well and matter only to MaybeAugmentOriginalAuthority.
constexpr int32_t kUnknownSource = 0;
constexpr int32_t kSelf = 1;
constexpr int32_t kContext = 2;
constexpr int32_t kExplicitEuc = 4;
constexpr int32_t kLegacySelf = 5;
constexpr int32_t kLegacyContext = 6;
constexpr int32_t kLegacyEuc = 7;

constexpr char kDisabled[] = "OriginalAuthority autoforwarding: disabled.";
constexpr char kSourceZero[] =
    "OriginalAuthority autoforwarding: source is 0, but not in ENABLED_V2 or ENABLED_KELDO mode, so not "
    "forwarding OriginalAuthority.";
constexpr char kUnsupportedSource[] =
    "OriginalAuthority autoforwarding: should not forward (authority source not supported: %s).";
constexpr char kIgnoredService[] = "OriginalAuthority autoforwarding: should not forward (service is in ignore list).";
constexpr char kExcludedMethod[] =
    "OriginalAuthority autoforwarding: should not forward (method is in excluded list: %s).";
constexpr char kShouldForward[] = "OriginalAuthority autoforwarding: should forward.";
constexpr char kInsecureChannel[] = "OriginalAuthority autoforwarding: cannot be forwarded (insecure channel).";
constexpr char kNilExtensions[] = "OriginalAuthority autoforwarding: cannot be forwarded (nil encrypted extensions).";
constexpr char kAlreadyPresent[] = "OriginalAuthority autoforwarding: OA already present.";
constexpr char kKeldoSuccess[] = "OriginalAuthority autoforwarding: enabledKELDOAssertionMode success.";
constexpr char kExtractFailed[] = "OriginalAuthority autoforwarding: failed to extract OA from context.";
constexpr char kMissingContext[] =
    "OriginalAuthority autoforwarding: OA cannot be extracted from context, so OriginalAuthority cannot be "
    "automatically forwarded. The flag --rpc_forward_original_authority_mode=DARKLAUNCH|ENABLED should be used "
    "with RpcSecurityPolicy which creates validated contexts.";
constexpr char kDarklaunch[] = "OriginalAuthority autoforwarding: skipped, darklaunch mode.";
constexpr char kModeSuccess[] = "OriginalAuthority autoforwarding: %v success.";
constexpr char kCompleted[] = "OriginalAuthority autoforwarding: completed.";
// Returned as an error by ExtractFromContext, not logged; maybeForwardImpl writes kExtractFailed
// in its place.
constexpr char kNoValidatedContext[] =
    "OriginalAuthority autoforwarding: no validated security context found in context";

// Every record: INFO at verbosity 2 of this file, with the request context,
// attributed to the caller of the operation that writes it.
void vlog(const core::Context& ctx, const std::source_location& caller, const char* text) {
  if (auto v = logging::V(2)) v.InfoContextDepth(ctx, logging::Depth(caller), text);
}
template <typename... Args>
void vlogf(const core::Context& ctx, const std::source_location& caller, const char* format, const Args&... args) {
  if (auto v = logging::V(2)) v.InfoContextDepthf(ctx, logging::Depth(caller), format, args...);
}

// The component's limiter of the missing-context record: runs on its first
// use, then at most once every 60 seconds. Replaced only by tests.
std::mutex& sometimesMu() {
  static std::mutex mu;
  return mu;
}
std::unique_ptr<rate::Sometimes>& sometimes() {
  // The outer pointer is never deleted, so no destructor runs for it at exit. This accessor takes
  // no lock itself: its users hold sometimesMu() for as long as they use the result, because a
  // reset replaces the limiter.
  static auto* s = new std::unique_ptr<rate::Sometimes>(
      std::make_unique<rate::Sometimes>(rate::Sometimes::Rules{.Interval = std::chrono::seconds(60)}));
  return *s;
}

// The validated security context of `ctx`, or null when the key holds nothing
// or a value of another type.
const securityinternalkeys::InternalVs* validatedContext(const core::Context& ctx) {
  // A key with no value and a stored empty pointer both come out as null. The result is borrowed
  // from the context's value and must not be kept beyond it.
  const auto* stored = securityinternalkeys::ContextKey().Get(ctx);
  return stored != nullptr ? stored->get() : nullptr;
}

void setPellarInfo(OriginalAuthority::PellarInfo* info, const pellarletInfo& identity) {
  info->set_pellar_user(identity.user);
  info->set_pellar_job(identity.job);
}

void setEndpoint(OriginalAuthority::EndpointInfo* info, std::string_view service, std::string_view method) {
  info->set_service(std::string(service));
  info->set_method(std::string(method));
}

void setIncomingEndpointInfo(OriginalAuthority* oa, const IncomingEndpointRPCInfo& incomingEndpointRPCInfo) {
  // An empty std::function throws when called, so it is tested first. An endpoint is written whole
  // or not at all: with either name empty the field stays absent.
  if (!incomingEndpointRPCInfo) return;
  auto [service, method] = incomingEndpointRPCInfo();
  if (service.empty() || method.empty()) return;
  setEndpoint(oa->mutable_incoming_endpoint_info(), service, method);
}

void setPellarInfoFields(OriginalAuthority* oa) {
  const pellarletInfo& identity = getCachedPellarletInfo();
  // The test comes before the mutable accessor, which would otherwise leave an empty but present
  // message in the record.
  if (identity.isPellarlet) setPellarInfo(oa->mutable_pellar_info(), identity);
}

void setPeerPellarInfoFields(const securityinternalkeys::InternalVs& vs, OriginalAuthority* oa) {
  const auto* loggable = vs.LoggableProto();
  // Created before the checks on purpose of presence: a record from a context always has this
  // field, empty when the peer is unknown. Each name is then copied only if it is set and not
  // empty.
  auto* info = oa->mutable_rpc_peer_pellar_info();
  if (loggable == nullptr || !loggable->has_loggable_peer()) return;
  const auto& peer = loggable->loggable_peer();
  if (peer.has_username() && !peer.username().empty()) info->set_pellar_user(peer.username());
  if (peer.has_jobname_chosen_by_user() && !peer.jobname_chosen_by_user().empty()) {
    info->set_pellar_job(peer.jobname_chosen_by_user());
  }
}

void populateOutgoingEndpointInfo(OriginalAuthority* oa, std::string_view serviceName, std::string_view methodName) {
  setEndpoint(oa->mutable_outgoing_endpoint_info(), serviceName, methodName);
}

void appendFromContextInfo(OriginalAuthority* oa, std::string_view serviceName, std::string_view methodName) {
  // Added behind the entries already there, so the list keeps the order in which hops were
  // appended. The endpoint is set in each entry, the identity only when the process is a
  // pellarlet.
  auto* entry = oa->add_from_context_info();
  const pellarletInfo& identity = getCachedPellarletInfo();
  if (identity.isPellarlet) setPellarInfo(entry->mutable_pellar_info(), identity);
  setEndpoint(entry->mutable_outgoing_endpoint_info(), serviceName, methodName);
}

void populateSecCtxState(const core::Context& ctx, OriginalAuthority* oa) {
  // Writes one of the two states whatever the context holds, so after this call the field is
  // present and a later augmentation will not ask for it again.
  oa->mutable_forwarding_metadata()->set_security_context_state(
      validatedContext(ctx) != nullptr ? OriginalAuthority::SECURITY_CONTEXT_VALIDATED
                                       : OriginalAuthority::SECURITY_CONTEXT_MISSING);
}

}  // namespace

void resetSometimesForTest() {
  // The same lock is held while maybeForwardImpl runs the limiter, so the old one cannot be
  // destroyed in use. A new limiter lets the next record through at once.
  std::lock_guard lock(sometimesMu());
  sometimes() = std::make_unique<rate::Sometimes>(rate::Sometimes::Rules{.Interval = std::chrono::seconds(60)});
}

bool shouldForward(const core::Context& ctx, const Forwarder& fwd, int32_t source, std::string_view serviceName,
                   std::string_view methodName, std::source_location caller) {
  // A list of what is accepted: 1, 4, 5 and 7. Anything else is refused, including numbers added
  // to the enum later. Source 0 is refused too, so maybeForwardImpl must resolve it before
  // calling.
  if (source != kSelf && source != kExplicitEuc && source != kLegacySelf && source != kLegacyEuc) {
    // vlogf tests the verbosity itself, but its arguments are evaluated before the call; this
    // outer test saves the name lookup when nothing would be written.
    if (logging::V(2)) {
      vlogf(ctx, caller, kUnsupportedSource,
            core::schema::EnumValueName(static_cast<security::context::Monitoring_AuthoritySource>(source)));
    }
    return false;
  }
  if (fwd.ignoredServices.contains(std::string(serviceName))) {
    vlog(ctx, caller, kIgnoredService);
    return false;
  }
  // Service "Greeter" and method "Hello" give "/Greeter.Hello": a leading slash, then a dot rather
  // than a second slash. Excluding patterns have to be written for this form.
  std::string full = "/" + std::string(serviceName) + "." + std::string(methodName);
  for (const auto& re : fwd.excludedMethodREs) {
    // PartialMatch is not anchored, so the pattern "Hello" also excludes "/Greeter.HelloAgain"; an
    // exact match needs ^ and $. The first pattern that matches settles it.
    if (re2::RE2::PartialMatch(full, *re)) {
      vlogf(ctx, caller, kExcludedMethod, full);
      return false;
    }
  }
  vlog(ctx, caller, kShouldForward);
  return true;
}

MessageSetPtr maybeForwardImpl(const core::Context& ctx, const Forwarder* fwd, MessageSetPtr encryptedExt,
                               int32_t source, std::string_view serviceName, std::string_view methodName,
                               const IncomingEndpointRPCInfo& incomingEndpointRPCInfo, bool isSecureChannel,
                               std::source_location caller) {
  // Read once and kept, so that all branches below act on the same mode even if the setting were
  // to change during the call.
  const int32_t mode = forwardOriginalAuthorityMode();
  if (mode == forwardingMode::DISABLED || fwd == nullptr) {
    vlog(ctx, caller, kDisabled);
    return encryptedExt;
  }
  // Has to come before shouldForward, which refuses 0. Under ENABLED_V2 a source of 0 becomes 1
  // and goes on as self; under ENABLED or DARKLAUNCH the call ends here.
  if (source == kUnknownSource) {
    if (mode == forwardingMode::ENABLED_V2 || mode == forwardingMode::ENABLED_KELDO) {
      source = kSelf;
    } else {
      vlog(ctx, caller, kSourceZero);
      return encryptedExt;
    }
  }
  if (!shouldForward(ctx, *fwd, source, serviceName, methodName, caller)) return encryptedExt;
  // Checked before the extensions are looked at: the only guard keeping
  // credentials off a channel without security.
  if (!isSecureChannel) {
    vlog(ctx, caller, kInsecureChannel);
    return encryptedExt;
  }
  if (encryptedExt == nullptr) {
    // ENABLED_V2 makes a new set, ENABLED_KELDO does so unless its skip setting is on, and the
    // other modes return null. A set made here is returned even if nothing is attached: with an
    // explicit source it has no credentials to extend and comes back empty.
    if (mode == forwardingMode::ENABLED_V2 ||
        (mode == forwardingMode::ENABLED_KELDO && !forwardOriginalAuthorityKeldoSkipNilEncryptedExt())) {
      encryptedExt = std::make_shared<MessageSet>();
    } else {
      vlog(ctx, caller, kNilExtensions);
      return nullptr;
    }
  }

  // The target credentials and the forwarding function.
  const auto& eucId = EndUserCredentialsProto::message_set_extension;
  const bool eucPresent = encryptedExt->HasExtension(eucId);
  const bool explicitEuc = source == kExplicitEuc || source == kLegacyEuc;
  // Stays null, with the function unspecified, when source and set disagree: credentials present
  // without an explicit source, or an explicit source without credentials. Such calls still run to
  // the end, but attach drops the record, so the set's credentials are left alone.
  std::unique_ptr<EndUserCredentialsProto> target;
  auto function = OriginalAuthority::UNSPECIFIED_FORWARDING_FUNCTION;
  if (eucPresent && explicitEuc) {
    const auto& euc = encryptedExt->GetExtension(eucId);
    // A record already present wins and is never overwritten, whatever the mode.
    if (euc.HasExtension(OriginalAuthority::end_user_creds_original_authority)) {
      vlog(ctx, caller, kAlreadyPresent);
      return encryptedExt;
    }
    // A copy, because euc refers into the set and attach replaces the set's credentials only once
    // the record is complete.
    target = std::make_unique<EndUserCredentialsProto>(euc);
    function = OriginalAuthority::TO_EUC_RPCAUTHORITY;
  } else if (!eucPresent && !explicitEuc) {
    target = std::make_unique<EndUserCredentialsProto>();
    function = OriginalAuthority::TO_SELF_RPCAUTHORITY;
  }

  // The record goes into the credentials first and the credentials into the set second. Swap
  // exchanges contents, so afterwards target holds what the set held before; attach is therefore
  // good for one call. The set is changed in place, which other holders of the shared pointer will
  // see.
  auto attach = [&](std::unique_ptr<OriginalAuthority> oa) {
    if (target == nullptr) return;  // made and dropped
    target->MutableExtension(OriginalAuthority::end_user_creds_original_authority)->Swap(oa.get());
    encryptedExt->MutableExtension(eucId)->Swap(target.get());
  };

  // Handled before the extraction because this mode does not look at the security context: the
  // record holds only the process identity, the incoming endpoint and the metadata.
  if (mode == forwardingMode::ENABLED_KELDO) {
    auto oa = std::make_unique<OriginalAuthority>();
    setPellarInfoFields(oa.get());
    setIncomingEndpointInfo(oa.get(), incomingEndpointRPCInfo);
    // The accessor is called for its effect alone: it marks the empty message as present.
    oa->mutable_system_operation();
    auto* meta = oa->mutable_forwarding_metadata();
    meta->set_language(OriginalAuthority::GO);
    meta->set_forwarding_function(function);
    meta->set_creation_function(OriginalAuthority::FROM_SYSTEM_OPERATION);
    meta->set_auto_forwarded(true);
    attach(std::move(oa));
    vlog(ctx, caller, kKeldoSuccess);
    return encryptedExt;
  }

  std::unique_ptr<OriginalAuthority> oa;
  auto extracted = ExtractFromContext(ctx);
  // A failed extraction leaves oa null, and its error text goes no further than this point.
  if (extracted.ok()) oa = std::move(extracted.value());
  if (oa == nullptr) {
    vlog(ctx, caller, kExtractFailed);
    // Only ENABLED_V2 carries on without a context, with a record that says so in its creation
    // function. The other modes reaching this point leave the set without a record.
    if (mode == forwardingMode::ENABLED_V2) {
      oa = std::make_unique<OriginalAuthority>();
      oa->mutable_forwarding_metadata()->set_creation_function(OriginalAuthority::FROM_MISSING_CONTEXT);
    } else {
      // The lock covers both fetching the limiter and running it, since a reset may replace it
      // between the two.
      std::lock_guard lock(sometimesMu());
      sometimes()->Do([&] { vlog(ctx, caller, kMissingContext); });
      return encryptedExt;
    }
  }
  // Placed after the extraction so that darklaunch exercises it and logs its failures, yet
  // attaches nothing.
  if (mode == forwardingMode::DARKLAUNCH) {
    vlog(ctx, caller, kDarklaunch);
    return encryptedExt;
  }
  setIncomingEndpointInfo(oa.get(), incomingEndpointRPCInfo);
  setPellarInfoFields(oa.get());
  // Returns the metadata that already exists, so the creation function set by the extraction or by
  // the missing-context branch is kept.
  auto* meta = oa->mutable_forwarding_metadata();
  meta->set_auto_forwarded(true);
  meta->set_language(OriginalAuthority::GO);
  meta->set_forwarding_function(function);
  attach(std::move(oa));
  if (logging::V(2)) vlogf(ctx, caller, kModeSuccess, forwardingMode(mode).String());
  vlog(ctx, caller, kCompleted);
  return encryptedExt;
}

MessageSetPtr MaybeForward(const core::Context& ctx, MessageSetPtr encryptedExt, int32_t source,
                           std::string_view serviceName, std::string_view methodName,
                           const IncomingEndpointRPCInfo& incomingEndpointRPCInfo, bool isSecureChannel,
                           std::source_location caller) {
  // A null from forwarder() is passed on as it is and counts as disabled. The caller's location
  // travels along so that log records point at the RPC code instead of this wrapper.
  return maybeForwardImpl(ctx, forwarder(), std::move(encryptedExt), source, serviceName, methodName,
                          incomingEndpointRPCInfo, isSecureChannel, caller);
}

void MaybeAugmentOriginalAuthority(const core::Context& ctx, MessageSet* encryptedExt, int32_t source,
                                   std::string_view serviceName, std::string_view methodName) {
  const auto& eucId = EndUserCredentialsProto::message_set_extension;
  const auto& oaId = OriginalAuthority::end_user_creds_original_authority;
  // Without credentials or a record inside them there is nothing to complete; this function never
  // starts a record.
  if (encryptedExt == nullptr || !encryptedExt->HasExtension(eucId)) return;
  const auto& euc = encryptedExt->GetExtension(eucId);
  if (!euc.HasExtension(oaId)) return;
  const auto& found = euc.GetExtension(oaId);

  const bool needsAppending = source == kContext || source == kLegacyContext;
  const bool outgoingPresent = found.has_outgoing_endpoint_info();
  // The state is added only when the setting is on, none is recorded yet, and the call does not
  // forward from context.
  const bool stateNeeded = populateOriginalAuthoritySecurityContextState() &&
                           !found.forwarding_metadata().has_security_context_state() && !needsAppending;
  // Source 1 with an endpoint and no state to add returns here without copying anything. Source 2
  // always goes on, since it has a hop to append.
  if (!needsAppending && outgoingPresent && !stateNeeded) return;

  // Changes are made to a copy because found refers into the set.
  OriginalAuthority oa(found);
  // An endpoint already recorded is kept, and the current hop then appears only in the appended
  // entry. With source 2 and no endpoint yet, both places receive the same service and method.
  if (!outgoingPresent) populateOutgoingEndpointInfo(&oa, serviceName, methodName);
  if (needsAppending) appendFromContextInfo(&oa, serviceName, methodName);
  if (stateNeeded) populateSecCtxState(ctx, &oa);

  // Copied before the swaps so that the other fields of the credentials survive. After the last
  // Swap the set's contents have been exchanged, so euc and found must not be read any more.
  EndUserCredentialsProto copy(euc);
  copy.MutableExtension(oaId)->Swap(&oa);
  encryptedExt->MutableExtension(eucId)->Swap(&copy);
}

core::Result<std::unique_ptr<OriginalAuthority>> ExtractFromContext(const core::Context& ctx) {
  const auto* vs = validatedContext(ctx);
  if (vs == nullptr) return core::New(kNoValidatedContext);
  auto outgoing = credsinternal::GetOutgoingCredsFromValidatedContext(ctx);
  // An error here ends the extraction before a record exists, so no partial record is returned.
  if (outgoing.err) return outgoing.err;
  auto oa = std::make_unique<OriginalAuthority>();
  setPeerPellarInfoFields(*vs, oa.get());
  // Missing credentials are not an error: the field simply stays absent. Swap takes the contents
  // over without copying them.
  if (outgoing.creds != nullptr) oa->mutable_end_user_creds()->Swap(outgoing.creds.get());
  (void)PopulateAuthorityInfo(vs, oa.get());  // the record goes on without the entries it could not add
  // Only the creation function is set here. Language, forwarding function and the auto-forwarded
  // mark come from maybeForwardImpl, so a direct caller gets a record without them.
  oa->mutable_forwarding_metadata()->set_creation_function(OriginalAuthority::FROM_CONTEXT);
  return oa;
}

// Null arguments are errors, while a context that offers no list is a success that leaves oa
// unchanged. An error from the list itself is passed on; its test requires a failed append to
// leave the record as it was, which lets ExtractFromContext go on using it.
core::Error PopulateAuthorityInfo(const securityinternalkeys::InternalVs* vs, OriginalAuthority* oa) {
  if (vs == nullptr) return status::Error(status::kInvalidArgument, "no security context is provided");
  if (oa == nullptr) return status::Error(status::kInvalidArgument, "no original authority is provided");
  // A checked cast at run time: a context type opts in by also deriving from the provider
  // interface, and others give null here.
  const auto* provider = dynamic_cast<const IAMAuthorityInfoProvider*>(vs);
  if (provider == nullptr) return {};
  const auto* list = provider->IAMAuthorityInfo();
  if (list == nullptr) return {};
  return list->AppendToOriginalAuthority(oa);
}

}  // namespace originalauthorityforwarding
