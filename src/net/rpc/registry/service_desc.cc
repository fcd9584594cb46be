// Security states, per-call accessors and text forms of the descriptor records.
#include "net/rpc/registry/service_desc.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "base/log/log.h"
#include "net/proto2/schema_lookup.h"

namespace rpc {
namespace rpctypessecurityoverride {
// Derives the security states of methods and streams from their level texts, answers per-call
// questions about security, fail-fast and deadline, and renders the records as text. Init sets
// both states first, because its store would replace an earlier override; an override may then
// replace each state once, while this switch is non-zero, and Raise can only strengthen the
// result. secState reads an unset state as secIntegrity, whereas Format prints the raw numbers.
std::atomic<uint32_t> allowSecurityLevelOverride{0};
}  // namespace rpctypessecurityoverride

namespace {

// The index of each name is its SecState value, so secStateFromLevel and SecStateString read one
// table in opposite directions. The empty entry at 0 makes an empty level parse as
// secStateDefault. A new level also needs a wider loop bound in secStateFromLevel.
constexpr std::string_view kLevelNames[] = {"", "NONE", "INTEGRITY", "PRIVACY_AND_INTEGRITY",
                                            "STRONG_PRIVACY_AND_INTEGRITY"};
constexpr double kNanosPerSecond = 1e9;

// Reads an unset state as secIntegrity: 0 becomes 2 and so ranks above secNone, which stays 1. The
// stored state keeps its 0.
uint32_t Effective(uint32_t state) { return state == secStateDefault ? secIntegrity : state; }

FailFastOption FailFastFrom(bool given, bool fail_fast) {
  if (!given) return failFastDefault;
  return fail_fast ? failFastTrue : failFastFalse;
}

std::pair<int64_t, bool> TimeoutFrom(double deadline_seconds, bool given) {
  // Scales seconds to whole nanoseconds, dropping any fraction: 1.5 becomes 1500000000. The flag
  // tells a deadline that was set to 0 from one that was not set.
  return {static_cast<int64_t>(std::trunc(deadline_seconds * kNanosPerSecond)), given};
}

// Override under the switch, at most once (a refused attempt uses it up).
void OverrideOnce(std::once_flag& once, std::atomic<uint32_t>& state, std::string_view name,
                  std::string_view level, std::source_location where) {
  // The switch is read inside the once block, so turning it on after a refused attempt does not
  // help that state.
  std::call_once(once, [&] {
    if (rpctypessecurityoverride::allowSecurityLevelOverride.load(std::memory_order_acquire) == 0) {
      logging::WarningDepth(where, "RPC: security level override was called but is not allowed");
      return;
    }
    // A plain store, unlike Raise: it can lower the state, and it discards whatever an earlier
    // Raise reached.
    state.store(secStateFromLevel(name, level, where), std::memory_order_release);
  });
}

std::string TypeText(const google::protobuf::Message* type) {
  return type == nullptr ? "<nil>" : "*" + type->GetDescriptor()->full_name();
}

std::string TypeText(const std::type_info* type) { return type == nullptr ? "<nil>" : TypeName(*type); }

// "{a b c}" for %v, "{A:a B:b C:c}" for %+v.
class Fields {
 public:
  // The destructor writes the closing brace, so a chained temporary is complete at its semicolon.
  // The output is held by reference and must outlive this object.
  Fields(std::string& out, const core::FormatSpec& spec) : out_(out), names_(spec.plus) { out_ += '{'; }
  ~Fields() { out_ += '}'; }
  template <typename T>
  Fields& Add(std::string_view name, const T& value) {
    // A flag, not the length of out_, decides on the separator, because out_ may already hold the
    // caller's text.
    if (!first_) out_ += ' ';
    first_ = false;
    if (names_) {
      out_ += name;
      out_ += ':';
    }
    out_ += names_ ? core::Sprintf("%+v", value) : core::Sprintf("%v", value);
    return *this;
  }

 private:
  std::string& out_;
  bool names_;
  bool first_ = true;
};

}  // namespace

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer that the caller owns, hence free as the deleter. If
  // it fails, the mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : std::string(type.name());
}

std::string_view SecStateString(uint32_t state) {
  return state < std::size(kLevelNames) ? kLevelNames[state] : std::string_view();
}

SecState secStateFromLevel(std::string_view name, std::string_view level, std::source_location where) {
  for (uint32_t state = secStateDefault; state <= secStrongPrivacyAndIntegrity; ++state) {
    if (level == kLevelNames[state]) return static_cast<SecState>(state);
  }
  logging::ErrorDepth(where, "RPC: unknown security level at initialization: ", name, level);
  return secNone;
}

void SecurityStates::Init(std::string_view name, std::string_view level,
                          std::string_view server_required_level, std::source_location where) {
  std::call_once(init_once_, [&] {
    security_.store(secStateFromLevel(name, level, where), std::memory_order_release);
    // An empty server level means the strongest requirement, not secStateDefault. With both texts
    // empty, security() is 0, which secState reads as 2, and server_required() is 4.
    server_required_.store(server_required_level.empty()
                               ? secStrongPrivacyAndIntegrity
                               : secStateFromLevel(name, server_required_level, where),
                           std::memory_order_release);
  });
}

void SecurityStates::OverrideSecurityLevel(std::string_view name, std::string_view level,
                                           std::source_location where) {
  // Each state has its own once flag, so overriding this one leaves the other's single override
  // available.
  OverrideOnce(override_once_, security_, name, level, where);
}

void SecurityStates::OverrideServerRequiredSecurityLevel(std::string_view name, std::string_view level,
                                                         std::source_location where) {
  OverrideOnce(server_required_override_once_, server_required_, name, level, where);
}

bool SecurityStates::Raise(uint32_t state) {
  uint32_t current = security_.load(std::memory_order_acquire);
  // On an unset state, Raise(3) compares 2 with 3, stores 3 and returns true; Raise(2) returns
  // false and leaves the 0 in place. The weak swap may also fail spuriously, which the loop
  // absorbs.
  while (Effective(current) < state) {
    // A failed swap reloads `current`: another task changed the state.
    if (security_.compare_exchange_weak(current, state, std::memory_order_acq_rel)) return true;
  }
  return false;
}

SecState MethodDesc::secState() const { return static_cast<SecState>(Effective(states.security())); }
FailFastOption MethodDesc::failFast() const { return FailFastFrom(OptionalFields & MDFailFast, FailFast); }
std::pair<int64_t, bool> MethodDesc::timeout() const {
  return TimeoutFrom(Deadline, OptionalFields & MDDeadline);
}

SecState StreamDesc::secState() const { return static_cast<SecState>(Effective(states.security())); }
// The stream bits must be used here: MDFailFast is 16, which in a StreamDesc means StDTokenUnit.
FailFastOption StreamDesc::failFast() const { return FailFastFrom(OptionalFields & StDFailFast, FailFast); }
std::pair<int64_t, bool> StreamDesc::timeout() const {
  return TimeoutFrom(Deadline, OptionalFields & StDDeadline);
}

// The Add calls fix the output order, which is the only key to the fields in the plain form. The
// states are printed raw, so an unset one shows 0 although secState returns 2.
void MethodDesc::Format(std::string& out, const core::FormatSpec& spec) const {
  Fields(out, spec)
      .Add("MethodName", MethodName)
      .Add("PackageName", PackageName)
      .Add("ArgumentType", TypeText(ArgumentType))
      .Add("ResultType", TypeText(ResultType))
      .Add("StreamType", TypeText(StreamType))
      .Add("LegacyResponseType", TypeText(LegacyResponseType))
      .Add("Protocol", Protocol)
      .Add("Deadline", Deadline)
      .Add("DuplicateSuppression", DuplicateSuppression)
      .Add("FailFast", FailFast)
      .Add("ClientLogging", ClientLogging)
      .Add("ServerLogging", ServerLogging)
      .Add("SecurityLevel", SecurityLevel)
      .Add("ServerRequiredSecurityLevel", ServerRequiredSecurityLevel)
      .Add("ResponseFormat", ResponseFormat)
      .Add("RequestFormat", RequestFormat)
      .Add("SecurityLabel", SecurityLabel)
      .Add("EndUserCredsRequested", EndUserCredsRequested)
      .Add("LegacyClientInitialTokens", LegacyClientInitialTokens)
      .Add("LegacyServerInitialTokens", LegacyServerInitialTokens)
      .Add("ClientMaxTokens", ClientMaxTokens)
      .Add("ServerMaxTokens", ServerMaxTokens)
      .Add("OptionalFields", OptionalFields)
      .Add("securityState", states.security())
      .Add("serverRequiredSecurityState", states.server_required());
}

void StreamDesc::Format(std::string& out, const core::FormatSpec& spec) const {
  Fields(out, spec)
      .Add("StreamName", StreamName)
      .Add("PackageName", PackageName)
      .Add("ClientMessageType", TypeText(ClientMessageType))
      .Add("ServerMessageType", TypeText(ServerMessageType))
      .Add("ClientInitialTokens", ClientInitialTokens)
      .Add("ServerInitialTokens", ServerInitialTokens)
      .Add("ClientMaxTokens", ClientMaxTokens)
      .Add("ServerMaxTokens", ServerMaxTokens)
      .Add("TokenUnit", TokenUnit)
      .Add("SecurityLevel", SecurityLevel)
      .Add("ServerRequiredSecurityLevel", ServerRequiredSecurityLevel)
      .Add("SecurityLabel", SecurityLabel)
      .Add("ClientLogging", ClientLogging)
      .Add("ServerLogging", ServerLogging)
      .Add("Deadline", Deadline)
      .Add("FailFast", FailFast)
      .Add("EndUserCredsRequested", EndUserCredsRequested)
      .Add("ResponseFormat", ResponseFormat)
      .Add("RequestFormat", RequestFormat)
      .Add("LegacyResultType", TypeText(LegacyResultType))
      .Add("LegacyStreamType", TypeText(LegacyStreamType))
      .Add("LegacyMixedResultType", TypeText(LegacyMixedResultType))
      .Add("OptionalFields", OptionalFields)
      .Add("securityState", states.security())
      .Add("serverRequiredSecurityState", states.server_required());
}

void ServiceDesc::Format(std::string& out, const core::FormatSpec& spec) const {
  std::string methods = "[";
  for (const MethodDesc& method : Methods) {
    // The opening bracket is one character, so a longer text means an entry precedes this one. Two
    // methods give [{...} {...}] and an empty span gives [].
    if (methods.size() > 1) methods += ' ';
    method.Format(methods, spec);
  }
  methods += ']';
  std::string streams = "[";
  for (const StreamDesc& stream : Streams) {
    if (streams.size() > 1) streams += ' ';
    stream.Format(streams, spec);
  }
  streams += ']';
  // The lists are rendered above; their text is added as it is.
  Fields fields(out, spec);
  fields.Add("Filename", Filename)
      .Add("ServiceName", ServiceName)
      .Add("HandlerType", TypeText(HandlerType))
      .Add("GRPCHandlerType", TypeText(GRPCHandlerType))
      .Add("FullName", FullName)
      .Add("FailureDetectionDelay", FailureDetectionDelay)
      .Add("Methods", methods)
      .Add("Streams", streams)
      .Add("OptionalFields", OptionalFields);
}

// The lookup key is Filename, while the error names FullName. The result is a copy, so changing it
// does not touch the pool's descriptor.
core::Result<google::protobuf::FileDescriptorProto> ServiceDesc::ProtoDesc() const {
  const google::protobuf::FileDescriptor* file = proto2::FindFile(Filename);
  if (file == nullptr) return core::New(core::Sprintf("rpc: could not find descriptor for %s", FullName));
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto;
}

// Splits at the last slash: /pkg.Svc/Method has it at index 8 and gives pkg.Svc and Method. With
// only the leading slash the first dot separates, so /Svc.Method gives Svc and Method. Two empty
// strings mean that the path could not be split.
std::pair<std::string, std::string> ParseMethod(std::string_view path) {
  constexpr size_t kShortest = 4;
  if (path.size() < kShortest || path.front() != '/') return {};
  const size_t last = path.rfind('/');
  if (last > 0) return {std::string(path.substr(1, last - 1)), std::string(path.substr(last + 1))};
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {};
  return {std::string(path.substr(1, dot - 1)), std::string(path.substr(dot + 1))};
}

}  // namespace rpc
