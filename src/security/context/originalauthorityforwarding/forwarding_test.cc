// Per-call forwarding: the decisions of MaybeForward in each mode, the
// records it writes, the bytes of the records it makes, the completion by
// MaybeAugmentOriginalAuthority, and the extraction from a validated context.
#include "security/context/originalauthorityforwarding/forwarding.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/scoped_env.h"
#include "net/proto2/bridge/message_set.h"
#include "security/authorization/iamauthority/info_vector.h"
#include "security/context/originalauthorityforwarding/forwarding_config.h"
#include "security/context/originalauthorityforwarding/forwarding_internal.h"
#include "security/context/originalauthorityforwarding/originalauthorityforwarding.h"
#include "security/credentials/credsinternal/credsinternal.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/securityinternalkeys/securityinternalkeys.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/credentials/securityinternalkeys/fake_validated_context.h"

namespace originalauthorityforwarding {
namespace {

using proto2::bridge::MessageSet;
using security::credentials::AuthenticatorProto;
using security::credentials::EndUserCredentialsProto;
using security::credentials::OriginalAuthority;
using securityinternalkeys::testing::Answers;
using securityinternalkeys::testing::FakeValidatedContext;
using securityinternalkeys::testing::WithValidatedSecurity;

// The two levels at which a record is attached: kEuc finds the end-user credentials in a message
// set, and kOa finds the original-authority record inside those credentials.
const auto& kEuc = EndUserCredentialsProto::message_set_extension;
const auto& kOa = OriginalAuthority::end_user_creds_original_authority;

// The component up at -v=2, with INFO records captured.
logging::CapturedMessages& StartVerbose() {
  // Runs once per process. The components are initialized before the verbosity flag is set and the
  // capture starts, and the tests that compare whole record lists rely on that verbosity.
  static auto* info = [] {
    proto2::bridge::InitMessageSet();
    logging::InitLog();
    InitOriginalAuthorityForwarding();
    // An error converts to true when it holds a failure, so EXPECT_FALSE here means that the flag
    // was accepted.
    EXPECT_FALSE(flag::Set("v", "2"));
    return &logging::CaptureRecordsOf(logging::Severity::kInfo);
  }();
  // Drops what earlier tests logged, so that comparisons of the full list see the current test's
  // records.
  info->Take();
  return *info;
}

// Sets a flag for one scope. The old value is kept as the text its String gives and put back
// through Set, so it works for flags whose text can be read back, as the mode's name can. Nested
// scopes restore in reverse order.
class ScopedFwdFlag {
 public:
  ScopedFwdFlag(const char* name, const char* value) : name_(name), old_(flag::Lookup(name)->value->String()) {
    EXPECT_FALSE(flag::Set(name, value));
  }
  ~ScopedFwdFlag() { EXPECT_FALSE(flag::Set(name_, old_)); }

 private:
  std::string name_, old_;
};

// A validated context that also offers an IAM authority list.
class FakeWithIAM : public FakeValidatedContext, public IAMAuthorityInfoProvider {
 public:
  using FakeValidatedContext::FakeValidatedContext;
  // Lends the list without giving up ownership. It is null until a test fills the member.
  const iamauthority::InfoVector* IAMAuthorityInfo() const override { return list.get(); }
  // Lets a test compare the answers held by the fake after a call with freshly made ones, to show
  // that the call left them alone.
  const Answers& Given() const { return answers(); }
  std::unique_ptr<iamauthority::InfoVector> list;
};

// Answers whose outgoing credentials are the context's own self-contained ones.
Answers SelfContained() {
  // Builds a new value at each call, so the same function supplies both the context's answers and
  // the unmodified value they are compared with.
  Answers a;
  auto* euc = a.internal_identity.emplace().mutable_euc();
  euc->add_credential()->set_type(AuthenticatorProto::ALDUNE_SERVICE_COOKIE);
  a.loggable.emplace().mutable_loggable_peer()->set_username("alice");
  a.loggable->mutable_loggable_peer()->set_jobname_chosen_by_user("job");
  return a;
}

// Gives upper-case pairs separated by single spaces, such as "0B 10 E4". The loop variable is
// unsigned, since a byte from 0x80 up held in a signed char would give a negative index after the
// shift.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    static const char digits[] = "0123456789ABCDEF";
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Builds extensions that carry end-user credentials. With withRecord they also carry a record
// whose utils_version is 7, a mark the completion test looks for afterwards to see that existing
// fields survive.
std::shared_ptr<MessageSet> WithCreds(bool withRecord) {
  auto set = std::make_shared<MessageSet>();
  auto* euc = set->MutableExtension(kEuc);
  euc->add_credential()->set_type(AuthenticatorProto::ALDUNE_SERVICE_COOKIE);
  if (withRecord) euc->MutableExtension(kOa)->mutable_forwarding_metadata()->set_utils_version(7);
  return set;
}

// Stands for a process that is not handling an inbound call: service and method are both empty,
// and the records made with it have no incoming endpoint.
const IncomingEndpointRPCInfo kNoInbound = [] { return std::pair<std::string, std::string>{}; };

constexpr char kPrefix[] = "OriginalAuthority autoforwarding: ";

// Where each forwarding record says it was written, as "file:line".
std::vector<std::string>& RecordPlaces() {
  // Registers one sink for the whole process and deliberately keeps it and the vector allocated,
  // since the sink stays registered after the test that asked for it. Messages without the
  // forwarding prefix are not stored.
  static auto* placed = [] {
    auto* places = new std::vector<std::string>;
    auto* sink = new logging::CapturedMessages([places](const logging::Meta& meta, std::string_view message) {
      if (!message.starts_with("OriginalAuthority autoforwarding: ")) return false;
      places->push_back(core::Sprintf("%s:%d", meta.file, meta.line));
      return true;
    });
    logging::RegisterTextSink(*sink);
    return places;
  }();
  return *placed;
}

// The public MaybeForward passes its caller's source location down to the records, so a log line
// points at the call that made it and not into the forwarding code. The three cases reach it
// through different paths: disabled, refused by source, and completed.
TEST(MaybeForwardTest, RecordsNameTheCallersFileAndLine) {
  StartVerbose();
  RecordPlaces().clear();
  const struct {
    const char* mode;
    int32_t source;
  } cases[] = {{"DISABLED", 1}, {"ENABLED", 2}, {"ENABLED_V2", 1}};
  for (const auto& c : cases) {
    ScopedFwdFlag mode("rpc_forward_original_authority_mode", c.mode);
    // The call must stay on the line directly after this one, since the expected line number is
    // computed from here. Nothing may be inserted between the two.
    const int line = __LINE__ + 1;
    MaybeForward(core::Context::Background(), nullptr, c.source, "S", "M", kNoInbound, true);
    // Takes the collected places and leaves the list empty in one step, so the next mode starts
    // without them.
    const std::vector<std::string> places = std::exchange(RecordPlaces(), {});
    // Without this check, a mode that logged nothing would pass the loop below unseen.
    ASSERT_FALSE(places.empty()) << c.mode;
    for (const std::string& place : places) {
      EXPECT_TRUE(place.ends_with(core::Sprintf("forwarding_test.cc:%d", line))) << c.mode << ": " << place;
    }
  }
}

// Each row makes one condition refuse the call and names the record expected for it. The refusal
// must return the same message set with the same bytes and must come before the validated context
// is consulted.
TEST(MaybeForwardTest, RefusalsLeaveTheExtensionsUnchanged) {
  auto& info = StartVerbose();
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> excluded;
    int32_t source;
    std::string service;
    bool secure;
    bool creds;
    std::string record;  // the one record, after the prefix
  };
  // Taken from the built-in list, so the row keeps working when the list's contents change.
  const std::string ignored(ignoredServiceNames().front());
  const Case cases[] = {
      {"disabled", "DISABLED", {}, 1, "S", true, false, "disabled."},
      {"source zero", "ENABLED", {}, 0, "S", true, false,
       "source is 0, but not in ENABLED_V2 or ENABLED_KELDO mode, so not forwarding OriginalAuthority."},
      {"context", "ENABLED", {}, 2, "S", true, false,
       "should not forward (authority source not supported: CONTEXT)."},
      {"context assertion", "ENABLED_V2", {}, 3, "S", true, false,
       "should not forward (authority source not supported: CONTEXT_ASSERTION)."},
      {"legacy context", "DARKLAUNCH", {}, 6, "S", true, false,
       "should not forward (authority source not supported: LEGACY_CONTEXT)."},
      {"unnamed source", "ENABLED_KELDO", {}, 9, "S", true, false,
       "should not forward (authority source not supported: 9)."},
      {"ignored service", "ENABLED", {}, 1, ignored, true, false, "should not forward (service is in ignore list)."},
      {"excluded", "ENABLED", {"S.*"}, 1, "S", true, false,
       "should not forward (method is in excluded list: /S.M)."},
      {"insecure", "ENABLED", {}, 4, "S", false, true, "cannot be forwarded (insecure channel)."},
  };
  for (const Case& c : cases) {
    ScopedFwdFlag mode("rpc_forward_original_authority_mode", c.mode);
    auto fwd = newForwarder(ignoredServicesSerialized(), c.excluded);
    ASSERT_TRUE(fwd.ok()) << c.name;
    // A usable validated context is supplied in every row, so a refusal cannot come from its
    // absence.
    auto fake = std::make_shared<FakeValidatedContext>(SelfContained());
    auto set = c.creds ? WithCreds(false) : std::make_shared<MessageSet>();
    const std::string before = set->SerializeAsString();
    auto got = maybeForwardImpl(WithValidatedSecurity(fake), fwd->get(), set, c.source, c.service, "M", kNoInbound,
                                c.secure);
    // The pointer check shows that no new set was made; the byte check below shows that the given
    // one was not altered in place.
    EXPECT_EQ(got.get(), set.get()) << c.name;
    EXPECT_EQ(set->SerializeAsString(), before) << c.name;
    std::vector<std::string> want = {std::string(kPrefix) + c.record};
    // Disabled mode writes one record and nothing else. In the other modes earlier records may
    // come first, so just the last is compared.
    if (std::string(c.mode) == "DISABLED") {
      EXPECT_EQ(info.Take(), want) << c.name;
    } else {
      auto records = info.Take();
      ASSERT_FALSE(records.empty()) << c.name;
      EXPECT_EQ(records.back(), want[0]) << c.name;
    }
    // The fake notes what it is asked. An empty list shows that the decision was made without
    // reading the context.
    EXPECT_TRUE(fake->Asked().empty()) << c.name;
  }
  // The same name under another package is not in the list.
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED");
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  // Keeps the last part of the ignored name and puts another package before it, so "a.b.C" would
  // become "other.pkg.C". The call may be forwarded because the ignore list holds full names. For
  // a name without a dot, npos + 1 wraps to 0 and the whole name is used.
  EXPECT_TRUE(shouldForward(core::Context::Background(), **fwd, 1, "other.pkg." + ignored.substr(ignored.rfind('.') + 1),
                            "M"));
  // Without a forwarder, ENABLED behaves as disabled.
  info.Take();
  auto set = std::make_shared<MessageSet>();
  // A null forwarder is what forwarder() gives after a failed construction, so calls go out
  // unchanged instead of failing.
  EXPECT_EQ(maybeForwardImpl(core::Context::Background(), nullptr, set, 1, "S", "M", kNoInbound, true), set);
  EXPECT_EQ(info.Take(), std::vector<std::string>{std::string(kPrefix) + "disabled."});
}

// Null extensions are treated differently by each mode: ENABLED_KELDO returns null or makes a set
// depending on its skip flag, ENABLED_V2 makes a set even without a validated context, and ENABLED
// without a context returns null.
TEST(MaybeForwardTest, NoExtensionsBytes) {
  auto& info = StartVerbose();
  const auto ctx = core::Context::Background();
  {
    ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED_KELDO");
    auto fwd = newForwarder(ignoredServicesSerialized(), {});
    // With the skip flag at its default of true, an explicit source 1 and the unset source 0 both
    // end with null extensions and the same record.
    for (int32_t source : {1, 0}) {
      EXPECT_EQ(maybeForwardImpl(ctx, fwd->get(), nullptr, source, "S", "M", kNoInbound, true), nullptr);
      EXPECT_EQ(info.Take().back(), std::string(kPrefix) + "cannot be forwarded (nil encrypted extensions).");
    }
    // With skipping off, the same null input leads to a new message set. The flag returns to its
    // old value at the end of this block.
    ScopedFwdFlag skip("rpc_forward_original_authority_keldo_skip_nil_encrypted_ext", "false");
    auto fake = std::make_shared<FakeValidatedContext>(SelfContained());
    auto got = maybeForwardImpl(WithValidatedSecurity(fake), fwd->get(), nullptr, 1, "S", "M", kNoInbound, true);
    ASSERT_NE(got, nullptr);
    // The complete serialization is compared, so a field added, dropped or changed in the record
    // shows up here.
    EXPECT_EQ(Hex(got->SerializeAsString()),
              "0B 10 E4 D3 C0 08 1A 0E 3A 0C 0A 00 52 08 08 03 10 02 18 03 20 01 0C");
    EXPECT_EQ(info.Take().back(), std::string(kPrefix) + "enabledKELDOAssertionMode success.");
    // ENABLED_KELDO builds its record without consulting the validated context, even though one is
    // available.
    EXPECT_TRUE(fake->Asked().empty());
  }
  {
    ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED_V2");
    auto fwd = newForwarder(ignoredServicesSerialized(), {});
    auto got = maybeForwardImpl(ctx, fwd->get(), nullptr, 1, "S", "M", kNoInbound, true);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Hex(got->SerializeAsString()), "0B 10 E4 D3 C0 08 1A 0C 3A 0A 52 08 08 05 10 02 18 03 20 01 0C");
    // The background context holds no validated context, so extraction fails, but ENABLED_V2 goes
    // on and still attaches a record. All four log records are compared, in order.
    EXPECT_EQ(info.Take(), (std::vector<std::string>{std::string(kPrefix) + "should forward.",
                                                     std::string(kPrefix) + "failed to extract OA from context.",
                                                     std::string(kPrefix) + "ENABLED_V2 success.",
                                                     std::string(kPrefix) + "completed."}));
    // The second step of an outgoing call: the record made above is completed in the same set with
    // the service and method being called, which is why the bytes below are longer.
    MaybeAugmentOriginalAuthority(ctx, got.get(), 1, "S", "M");
    EXPECT_EQ(Hex(got->SerializeAsString()),
              "0B 10 E4 D3 C0 08 1A 16 3A 14 3A 06 0A 01 53 12 01 4D 52 0A 08 05 10 02 18 03 20 01 48 03 0C");
  }
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED");
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  // The contrast to ENABLED_V2: with the same input, ENABLED has nothing to attach and creates no
  // message set.
  EXPECT_EQ(maybeForwardImpl(ctx, fwd->get(), nullptr, 1, "S", "M", kNoInbound, true), nullptr);
}

// Follows one successful call from the validated context to the attached record and checks where
// each part comes from. The variations after it show when a record is left alone, created with new
// credentials, or made and then dropped.
TEST(MaybeForwardTest, EnabledAttachesTheRecordOfTheValidatedContext) {
  auto& info = StartVerbose();
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED");
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  auto fake = std::make_shared<FakeWithIAM>(SelfContained());
  fake->list = std::make_unique<iamauthority::InfoVector>();
  // One empty entry is enough: the record is expected to hold exactly one IAM entry further down.
  fake->list->Append({});
  const auto ctx = WithValidatedSecurity(fake);
  int inboundCalls = 0;
  // Counts its calls, so the test can show that the inbound call is looked up once per forwarded
  // call.
  const IncomingEndpointRPCInfo inbound = [&] {
    ++inboundCalls;
    return std::pair<std::string, std::string>{"In", "Get"};
  };

  auto set = WithCreds(false);
  // Copied before the call, because the credentials are changed in place and the set would no
  // longer show what was given.
  const EndUserCredentialsProto given = set->GetExtension(kEuc);
  auto got = maybeForwardImpl(ctx, fwd->get(), set, 4, "S", "M", inbound, true);
  EXPECT_EQ(got, set);
  EXPECT_EQ(inboundCalls, 1);
  const auto& euc = got->GetExtension(kEuc);
  ASSERT_TRUE(euc.HasExtension(kOa));
  // Removing the record from a copy must give back the original credentials, which shows that
  // attaching it touched nothing else in them.
  EndUserCredentialsProto withoutRecord = euc;
  withoutRecord.ClearExtension(kOa);
  EXPECT_EQ(withoutRecord.SerializeAsString(), given.SerializeAsString());
  const auto& oa = euc.GetExtension(kOa);
  // The credentials inside the record come from the validated context's internal identity; the
  // user and job below come from its loggable peer.
  EXPECT_EQ(oa.end_user_creds().SerializeAsString(), SelfContained().internal_identity->euc().SerializeAsString());
  EXPECT_EQ(oa.rpc_peer_pellar_info().pellar_user(), "alice");
  EXPECT_EQ(oa.rpc_peer_pellar_info().pellar_job(), "job");
  EXPECT_EQ(oa.iam_authority_info_size(), 1);
  EXPECT_EQ(oa.incoming_endpoint_info().service(), "In");
  EXPECT_EQ(oa.forwarding_metadata().creation_function(), OriginalAuthority::FROM_CONTEXT);
  // Source 4 with credentials present gives the end-user-credentials function; source 1 further
  // down gives the self one.
  EXPECT_EQ(oa.forwarding_metadata().forwarding_function(), OriginalAuthority::TO_EUC_RPCAUTHORITY);
  EXPECT_EQ(oa.forwarding_metadata().language(), OriginalAuthority::GO);
  EXPECT_TRUE(oa.forwarding_metadata().auto_forwarded());
  // The context's own records are not changed.
  EXPECT_EQ(fake->Given().internal_identity->SerializeAsString(),
            SelfContained().internal_identity->SerializeAsString());
  EXPECT_EQ(fake->Given().loggable->SerializeAsString(), SelfContained().loggable->SerializeAsString());
  EXPECT_EQ(info.Take(), (std::vector<std::string>{std::string(kPrefix) + "should forward.",
                                                   std::string(kPrefix) + "ENABLED success.",
                                                   std::string(kPrefix) + "completed."}));

  // Already carrying a record: unchanged.
  auto carrying = WithCreds(true);
  const std::string before = carrying->SerializeAsString();
  // An existing record wins: it is neither replaced nor merged, even though the context could
  // supply a new one.
  EXPECT_EQ(maybeForwardImpl(ctx, fwd->get(), carrying, 4, "S", "M", kNoInbound, true), carrying);
  EXPECT_EQ(carrying->SerializeAsString(), before);
  EXPECT_EQ(info.Take().back(), std::string(kPrefix) + "OA already present.");

  // SELF without credentials: new empty credentials, TO_SELF.
  auto empty = std::make_shared<MessageSet>();
  // The result is not needed, since a set that is not null is changed in place.
  maybeForwardImpl(ctx, fwd->get(), empty, 1, "S", "M", kNoInbound, true);
  ASSERT_TRUE(empty->HasExtension(kEuc));
  EXPECT_EQ(empty->GetExtension(kEuc).GetExtension(kOa).forwarding_metadata().forwarding_function(),
            OriginalAuthority::TO_SELF_RPCAUTHORITY);
  // An inbound lookup that returns empty names leaves the incoming endpoint unset rather than
  // present and empty.
  EXPECT_FALSE(empty->GetExtension(kEuc).GetExtension(kOa).has_incoming_endpoint_info());

  // Nothing attached, yet the success records are written.
  for (auto [source, withCreds] : {std::pair{4, false}, std::pair{1, true}}) {
    // Pairs each source with the credentials state it does not attach in: source 4 needs
    // credentials in the extensions, while source 1 attaches when there are none. Both calls still
    // end with "completed.", so that record does not prove that something was attached.
    info.Take();
    auto s = withCreds ? WithCreds(false) : std::make_shared<MessageSet>();
    const std::string b = s->SerializeAsString();
    maybeForwardImpl(ctx, fwd->get(), s, source, "S", "M", kNoInbound, true);
    EXPECT_EQ(s->SerializeAsString(), b);
    auto records = info.Take();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back(), std::string(kPrefix) + "completed.");
  }
}

// Every authority source in ENABLED mode, with and without end-user
// credentials in the extensions: refused, made and dropped, or attached with
// the forwarding function of the source's kind.
TEST(MaybeForwardTest, EachSourceWithAndWithoutCredentials) {
  // The full table of sources against credentials. The validated context is the same throughout,
  // so the source and the credentials alone decide the outcome.
  auto& info = StartVerbose();
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED");
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  auto fake = std::make_shared<FakeValidatedContext>(SelfContained());
  const auto ctx = WithValidatedSecurity(fake);
  // By source number: the outcome with credentials in the extensions, then
  // without; "refused", "dropped", or the forwarding function attached.
  const std::pair<const char*, const char*> outcomes[] = {
      {"refused", "refused"},
      {"dropped", "TO_SELF_RPCAUTHORITY"},
      {"refused", "refused"},
      {"refused", "refused"},
      {"TO_EUC_RPCAUTHORITY", "dropped"},
      {"dropped", "TO_SELF_RPCAUTHORITY"},
      {"refused", "refused"},
      {"TO_EUC_RPCAUTHORITY", "dropped"},
      {"refused", "refused"},
  };
  // The source is also the index into outcomes, which has nine rows for 0 to 8. A new source needs
  // a new row and a new bound.
  for (int32_t source = 0; source < 9; ++source) {
    for (const bool creds : {true, false}) {
      SCOPED_TRACE(core::Sprintf("source %d, %s credentials", source, creds ? "with" : "without"));
      // For source 4 this picks "TO_EUC_RPCAUTHORITY" with credentials and "dropped" without; for
      // source 1 it picks "dropped" with them and "TO_SELF_RPCAUTHORITY" without.
      const std::string want = creds ? outcomes[source].first : outcomes[source].second;
      auto set = creds ? WithCreds(false) : std::make_shared<MessageSet>();
      const std::string before = set->SerializeAsString();
      // Clears the records of the previous combination, since the last record decides between
      // refused and dropped.
      info.Take();
      EXPECT_EQ(maybeForwardImpl(ctx, fwd->get(), set, source, "S", "M", kNoInbound, true), set);
      const std::vector<std::string> records = info.Take();
      ASSERT_FALSE(records.empty());
      if (want == "refused" || want == "dropped") {
        EXPECT_EQ(set->SerializeAsString(), before);
        // Refused and dropped both leave the bytes alike and differ in the last record: a dropped
        // call ends with "completed.", a refused one must not.
        EXPECT_EQ(records.back() == std::string(kPrefix) + "completed.", want == "dropped") << records.back();
        continue;
      }
      // Both levels are asserted before they are read, because GetExtension on an absent extension
      // returns a default message and would hide the cause.
      ASSERT_TRUE(set->HasExtension(kEuc));
      ASSERT_TRUE(set->GetExtension(kEuc).HasExtension(kOa));
      // Compared by name, so the table above can be read without knowing the enum's numbers.
      EXPECT_EQ(OriginalAuthority::ForwardingFunction_Name(
                    set->GetExtension(kEuc).GetExtension(kOa).forwarding_metadata().forwarding_function()),
                want);
    }
  }
}

// Covers two ways in which nothing is attached after the checks pass: darklaunch does the
// extraction but leaves the set empty, and ENABLED without a validated context logs the failure at
// a limited rate.
TEST(MaybeForwardTest, DarklaunchAndMissingContext) {
  auto& info = StartVerbose();
  // Lets the test move the rate limiter's time forward without waiting.
  core::FakeClock clock;
  {
    ScopedFwdFlag mode("rpc_forward_original_authority_mode", "DARKLAUNCH");
    auto fwd = newForwarder(ignoredServicesSerialized(), {});
    auto fake = std::make_shared<FakeValidatedContext>(SelfContained());
    auto set = std::make_shared<MessageSet>();
    EXPECT_EQ(maybeForwardImpl(WithValidatedSecurity(fake), fwd->get(), set, 1, "S", "M", kNoInbound, true), set);
    // The context was asked, so darklaunch really exercises the extraction; the size of 0 below
    // shows that its result was not attached.
    EXPECT_FALSE(fake->Asked().empty());
    EXPECT_EQ(set->ByteSizeLong(), 0u);
    EXPECT_EQ(info.Take().back(), std::string(kPrefix) + "skipped, darklaunch mode.");
  }
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED");
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  // The limiter belongs to the process and may have been used by an earlier test, which would
  // suppress the first record expected here.
  resetSometimesForTest();
  const std::string missing = std::string(kPrefix) + "OA cannot be extracted from context";
  std::vector<bool> logged;
  // The steps add up to 0, 59 and 60 seconds. The record is written at 0, held back at 59 and
  // written again at 60.
  for (auto step : {core::Duration{}, core::Duration(std::chrono::seconds(59)), core::Duration(std::chrono::seconds(1))}) {
    clock.Advance(step);
    auto set = std::make_shared<MessageSet>();
    EXPECT_EQ(maybeForwardImpl(core::Context::Background(), fwd->get(), set, 1, "S", "M", kNoInbound, true), set);
    auto records = info.Take();
    // The second record is written on every pass, so the rate limit applies to the explanatory
    // record alone. That one comes last when it is written.
    EXPECT_EQ(records[1], std::string(kPrefix) + "failed to extract OA from context.");
    logged.push_back(records.back().starts_with(missing));
  }
  EXPECT_EQ(logged, (std::vector<bool>{true, false, true}));
}

// The errors for a missing context and for null arguments, and the case where a context offers no
// authority list: population then succeeds and leaves the record empty.
TEST(ExtractFromContextTest, ErrorsAndPopulate) {
  StartVerbose();
  auto noKey = ExtractFromContext(core::Context::Background());
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().Message(),
            "OriginalAuthority autoforwarding: no validated security context found in context");
  OriginalAuthority oa;
  // The message includes the status code's name, so the code is checked along with the text. The
  // null context is reported here and the null record two lines below.
  EXPECT_EQ(PopulateAuthorityInfo(nullptr, &oa).Message(), "generic::invalid_argument: no security context is provided");
  FakeValidatedContext plain;
  EXPECT_EQ(PopulateAuthorityInfo(&plain, nullptr).Message(), "generic::invalid_argument: no original authority is provided");
  // An error converts to false when there is none, so this means success.
  EXPECT_FALSE(PopulateAuthorityInfo(&plain, &oa));
  EXPECT_EQ(oa.ByteSizeLong(), 0u);
}

// Covers what completion adds for context and self sources, that it keeps what is already in the
// record, and that it does nothing for null extensions or for credentials without a record.
TEST(MaybeAugmentTest, CompletesACopyOfTheRecord) {
  StartVerbose();
  const auto ctx = core::Context::Background();
  // Three hops from context: three entries, outgoing endpoint added once, no state.
  auto set = WithCreds(true);
  // A copy of the credentials before completion, compared at the end of this part to show that the
  // set now holds different content.
  const EndUserCredentialsProto original = set->GetExtension(kEuc);
  // Sources 2 and 6 are both context kinds, so each of the three calls appends an entry. The
  // record's own outgoing endpoint is filled by the first call and stays "A", while the entries
  // keep the later names.
  MaybeAugmentOriginalAuthority(ctx, set.get(), 2, "A", "1");
  MaybeAugmentOriginalAuthority(ctx, set.get(), 6, "B", "2");
  MaybeAugmentOriginalAuthority(ctx, set.get(), 2, "C", "3");
  const auto& oa = set->GetExtension(kEuc).GetExtension(kOa);
  ASSERT_EQ(oa.from_context_info_size(), 3);
  EXPECT_EQ(oa.from_context_info(2).outgoing_endpoint_info().service(), "C");
  EXPECT_EQ(oa.outgoing_endpoint_info().service(), "A");
  EXPECT_FALSE(oa.forwarding_metadata().has_security_context_state());
  // The 7 set by WithCreds is still there: completion fills in what is missing and keeps a version
  // already present.
  EXPECT_EQ(oa.forwarding_metadata().utils_version(), 7);
  EXPECT_NE(original.SerializeAsString(), set->GetExtension(kEuc).SerializeAsString());

  // SELF: state 1 with a validated context, 3 without, none with the flag off.
  auto fake = std::make_shared<FakeValidatedContext>();
  struct Case {
    bool validated;
    const char* flag;
    int want;  // -1: no state
  } cases[] = {{true, "true", 1}, {false, "true", 3}, {true, "false", -1}};
  // The state is written for a self source while the flag is on, and depends on whether the
  // context is validated. With the flag off it stays unset, even with a validated context.
  for (const Case& c : cases) {
    ScopedFwdFlag f("populate_original_authority_security_context_state", c.flag);
    auto s = WithCreds(true);
    MaybeAugmentOriginalAuthority(c.validated ? WithValidatedSecurity(fake) : ctx, s.get(), 1, "S", "M");
    const auto& meta = s->GetExtension(kEuc).GetExtension(kOa).forwarding_metadata();
    // An unset state is turned into -1, so it cannot be confused with a state that is present and
    // holds the default value.
    EXPECT_EQ(meta.has_security_context_state() ? meta.security_context_state() : -1, c.want);
    // Complete already: unchanged bytes.
    const std::string before = s->SerializeAsString();
    // Called again with different names and without a validated context: none of them may
    // overwrite what the first completion stored.
    MaybeAugmentOriginalAuthority(ctx, s.get(), 1, "X", "Y");
    EXPECT_EQ(s->SerializeAsString(), before);
  }
  // Nothing to complete.
  MaybeAugmentOriginalAuthority(ctx, nullptr, 2, "S", "M");
  auto bare = WithCreds(false);
  const std::string before = bare->SerializeAsString();
  // Credentials without a record are left as they are: completion does not create one.
  MaybeAugmentOriginalAuthority(ctx, bare.get(), 2, "S", "M");
  EXPECT_EQ(bare->SerializeAsString(), before);
}

TEST(ExtractFromContextTest, ContextsAndPeerFacts) {
  StartVerbose();
  // A value of another type under the key counts as none.
  const auto other = core::WithValue(core::Context::Background(), securityinternalkeys::ContextKey(), std::any(42));
  // Holding some value under the key is not enough: one of the wrong type gives the same error as
  // no value, instead of an exception or a crash.
  auto wrongType = ExtractFromContext(other);
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().Message(),
            "OriginalAuthority autoforwarding: no validated security context found in context");

  // The outgoing-credentials error comes back unchanged.
  auto bare = std::make_shared<securityinternalkeys::testing::FakeInternalVs>();
  const auto bareCtx = WithValidatedSecurity(bare);
  // The expected error is obtained by asking for the outgoing credentials directly, so the test
  // does not repeat the wording of another package.
  const core::Error want = credsinternal::GetOutgoingCredsFromValidatedContext(bareCtx).err;
  // Makes sure there is an error to compare; otherwise two empty messages could agree.
  ASSERT_TRUE(want);
  auto failed = ExtractFromContext(bareCtx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), want.Message());

  struct Case {
    const char* name;
    bool loggable;
    const char* username;  // null: unset
    bool wantUser;
  } cases[] = {
      {"named", true, "alice", true}, {"empty username", true, "", false}, {"no loggable context", false, nullptr, false}};
  for (const Case& c : cases) {
    // Fresh answers for each case, since the loggable part is edited or removed below.
    Answers a = SelfContained();
    if (!c.loggable) a.loggable.reset();
    else a.loggable->mutable_loggable_peer()->set_username(c.username);
    auto got = ExtractFromContext(WithValidatedSecurity(std::make_shared<FakeValidatedContext>(a)));
    ASSERT_TRUE(got.ok()) << c.name;
    const auto& oa = **got;
    EXPECT_TRUE(oa.has_rpc_peer_pellar_info()) << c.name;
    // An empty username is left unset in the record rather than copied as an empty field. The job
    // follows the loggable context: set whenever there is one, even with an empty username.
    EXPECT_EQ(oa.rpc_peer_pellar_info().has_pellar_user(), c.wantUser) << c.name;
    EXPECT_EQ(oa.rpc_peer_pellar_info().has_pellar_job(), c.loggable) << c.name;
    EXPECT_EQ(oa.forwarding_metadata().creation_function(), OriginalAuthority::FROM_CONTEXT) << c.name;
  }

  // A list that cannot be serialised: the record comes without IAM entries.
  auto fake = std::make_shared<FakeWithIAM>(SelfContained());
  fake->list = std::make_unique<iamauthority::InfoVector>();
  fake->list->Append({});
  // Kept in a local so that the replacement still holds during the extraction below. It makes
  // serialization of an authority entry fail.
  auto refuse = iamauthority::SerializeRecord().ScopedReplace(
      [](const security_iam::IAMAuthorityInfo&) -> core::Result<std::string> { return core::New("too big"); });
  auto got = ExtractFromContext(WithValidatedSecurity(fake));
  ASSERT_TRUE(got.ok());
  // The failure costs the IAM entries alone: extraction still succeeds and the credentials are
  // present.
  EXPECT_EQ((*got)->iam_authority_info_size(), 0);
  EXPECT_TRUE((*got)->has_end_user_creds());
}

// Log records must not contain credential contents. A marker is put into the context's
// credentials, and the captured records are searched for it.
TEST(MaybeForwardTest, NoRecordHoldsTheCredentials) {
  auto& info = StartVerbose();
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED");
  Answers a = SelfContained();
  a.internal_identity->mutable_euc()->mutable_credential(0)->set_service_control_token("SECRET-MARKER");
  auto set = std::make_shared<MessageSet>();
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  maybeForwardImpl(WithValidatedSecurity(std::make_shared<FakeValidatedContext>(a)), fwd->get(), set, 1, "S", "M",
                   kNoInbound, true);
  // Proves that the marker travelled into the attached record. Without this, the search below
  // would also pass if the credentials had been lost on the way.
  ASSERT_NE(set->SerializeAsString().find("SECRET-MARKER"), std::string::npos);
  for (const auto& record : info.Take()) EXPECT_EQ(record.find("SECRET-MARKER"), std::string::npos) << record;
}

TEST(MaybeForwardTest, ConcurrentCallsThroughTheProcessForwarder) {
  StartVerbose();
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED_V2");
  // Requested before the threads start and compared again after they end, to show that the calls
  // kept using one forwarder.
  const Forwarder* first = forwarder();
  // Sized in advance so that each thread writes its own element and the vector does not move while
  // they run.
  std::vector<std::shared_ptr<MessageSet>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Passing null extensions makes each call create its own message set, so no set is shared
      // between threads.
      got[i] = MaybeForward(core::Context::Background(), nullptr, 1, "S" + std::to_string(i), "M", kNoInbound, true);
      MaybeAugmentOriginalAuthority(core::Context::Background(), got[i].get(), 1, "S" + std::to_string(i), "M");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(forwarder(), first);
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(got[i], nullptr);
    // The service name carries the thread's index, so a record that ended up with another call's
    // data would be noticed.
    EXPECT_EQ(got[i]->GetExtension(kEuc).GetExtension(kOa).outgoing_endpoint_info().service(), "S" + std::to_string(i));
  }
}

// The incoming endpoint needs both a service and a method: "In" without a method gives no endpoint
// at all. The lookup is made once in every case, whether or not its result is used.
TEST(MaybeForwardTest, InboundCallAndClusterFacts) {
  StartVerbose();
  ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED_V2");
  auto fwd = newForwarder(ignoredServicesSerialized(), {});
  struct Case {
    const char* name;
    std::pair<std::string, std::string> inbound;
    bool want;
  } cases[] = {{"both", {"In", "Get"}, true}, {"no method", {"In", ""}, false}, {"none", {"", ""}, false}};
  for (const Case& c : cases) {
    int calls = 0;
    // Source 0 in ENABLED_V2 goes on as SELF.
    auto got = maybeForwardImpl(core::Context::Background(), fwd->get(), nullptr, 0, "S", "M",
                                [&] { ++calls; return c.inbound; }, true);
    ASSERT_NE(got, nullptr) << c.name;
    const auto& oa = got->GetExtension(kEuc).GetExtension(kOa);
    EXPECT_EQ(oa.has_incoming_endpoint_info(), c.want) << c.name;
    // Source 0 was passed in, so the self function shows that ENABLED_V2 treats the unset source
    // like source 1.
    EXPECT_EQ(oa.forwarding_metadata().forwarding_function(), OriginalAuthority::TO_SELF_RPCAUTHORITY) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
    // Not a cluster task here.
    EXPECT_FALSE(oa.has_pellar_info()) << c.name;
  }
}

TEST(MaybeForwardTest, ClusterTaskFacts) {
  // The identity is read at its first request: the child is a fresh run of
  // this test alone, so its first request sees the task handle.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks the identity in both places that carry it: the record made by MaybeForward and the
  // entry added by completion for a context source. Exit code 3 means no set was returned, 4 a
  // wrong user or job in the record, 5 a wrong user in the entry.
  EXPECT_EXIT(
      {
        StartVerbose();
        ScopedFwdFlag mode("rpc_forward_original_authority_mode", "ENABLED_V2");
        core::ScopedEnv env("PELLAR_TASK_HANDLE", "3.myjob.alice.12345");
        auto set = MaybeForward(core::Context::Background(), nullptr, 1, "S", "M", kNoInbound, true);
        if (set == nullptr) std::_Exit(3);
        const auto& oa = set->GetExtension(kEuc).GetExtension(kOa);
        if (oa.pellar_info().pellar_user() != "alice" || oa.pellar_info().pellar_job() != "myjob") std::_Exit(4);
        MaybeAugmentOriginalAuthority(core::Context::Background(), set.get(), 2, "S", "M");
        const auto& hop = set->GetExtension(kEuc).GetExtension(kOa).from_context_info(0);
        std::_Exit(hop.pellar_info().pellar_user() == "alice" ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace originalauthorityforwarding
