// The sign-on ticket parser: the format table of both forms, the records they
// give with an accepting verifier, partner domains by flag and by option, the
// millisecond edges, and the verifier lock.
#include "security/staffgate/staffgate_minimal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/flag/number_parse.h"
#include "base/log/log_init.h"
#include "core/encoding.h"
#include "core/format.h"
#include "core/utc_time.h"
#include "production/machine_locality/prodhostname/labels.h"
#include "security/staffgate/service_ticket.pb.h"

namespace staffgate_minimal {
namespace {

using security::staffgate::ServiceTicket;

// kV2 and kV2Signed are built from this string, so it must stay defined above them: globals in one
// file are initialised in order of definition.
const std::string kDom = prodhostname::labels::kOrganisationDomain;
// The group part mixes a member, a non-member and an empty entry, so one ticket covers each branch
// of the group loop.
const std::string kV2 = "2|alice|" + kDom + "|svc|20240102030405|type|meth|100|g1:-g2::g4|ecdsa|k1|AAAA";
// This is kV2 up to, but without, the "|" before "ecdsa": exactly the bytes the verifier should be
// given.
const std::string kV2Signed = "2|alice|" + kDom + "|svc|20240102030405|type|meth|100|g1:-g2::g4";

// A v2 ticket with `part` replaced.
std::string V2With(size_t part, const std::string& text) {
  std::vector<std::string> parts;
  std::string rest = kV2;
  // Each round cuts one piece from the front of `rest`; what follows the last "|" is added after
  // the loop, which makes twelve parts.
  for (size_t at; (at = rest.find('|')) != std::string::npos; rest = rest.substr(at + 1)) {
    parts.push_back(rest.substr(0, at));
  }
  parts.push_back(rest);
  // `part` must be 0 to 11, since the index is not checked.
  parts[part] = text;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return out;
}

// The alphabet and the missing padding must match what the parser decodes for both pieces of the
// proto form.
std::string WebSafe(const std::string& bytes) {
  return core::Base64EncodeAs(bytes, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
}

// A proto-form ticket: the record, web-safe and unpadded, ".", the signature.
std::string ProtoTicket(const ServiceTicket& st, const std::string& signature = "sig") {
  return WebSafe(st.SerializeAsString()) + "." + WebSafe(signature);
}

// Accepts (or refuses with `refusal`) and records what it was asked.
class RecordingVerifier : public TicketVerifier {
 public:
  // A default-constructed error means success, so a verifier made without arguments accepts.
  explicit RecordingVerifier(core::Error refusal = {}) : refusal_(std::move(refusal)) {}
  core::Error Verify(const TicketSignature& signature, std::string_view bytes) override {
    // The parser runs verifications under a shared lock, so calls may overlap and the records need
    // a mutex of their own.
    std::lock_guard lock(mu_);
    signatures.push_back(signature);
    // The view may point into a buffer local to the parser, as it does for the proto form, so the
    // bytes are copied.
    signed_bytes.emplace_back(bytes);
    return refusal_;
  }
  std::mutex mu_;
  std::vector<TicketSignature> signatures;
  std::vector<std::string> signed_bytes;

 private:
  core::Error refusal_;
};

// Each test starts with partner domains off and a fresh accepting verifier, and leaves no verifier
// behind. Tests that change the flag or the verifier rely on this reset.
class StaffgateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitStaffgateMinimal();
    // Set returns an error, so a false value means the flag was accepted.
    ASSERT_FALSE(flag::Set("staffgate_partner_domains", "false"));
    verifier_ = std::make_shared<RecordingVerifier>();
    InstallGlobalVerifier(verifier_);
  }
  void TearDown() override {
    InstallGlobalVerifier(nullptr);
    ASSERT_FALSE(flag::Set("staffgate_partner_domains", "false"));
  }

  // The error text of a parse that must fail.
  static std::string Failure(const std::string& ticket, const std::vector<LoginTicketParseOption>& options = {}) {
    core::Result<LoginTicket> got = ParseLoginTicket(ticket, options);
    // This is EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
    // function returning a string cannot do. The next line therefore still has to handle a parse
    // that succeeded.
    EXPECT_FALSE(got.ok()) << ticket;
    return got.ok() ? "" : got.error().Message();
  }

  std::shared_ptr<RecordingVerifier> verifier_;
};

// The expected text comes from the number parser itself, so these tests check which parser name
// and input reach it and do not fix its wording.
std::string NumberError(std::string_view parser, const std::string& text) {
  return flag::ParseDecimalInt(text, 64, parser).error.Message();
}

TEST_F(StaffgateTest, FormatErrors) {
  // Fourteen digits that name 30 February: the layout is right but the date does not exist.
  const std::string bad_time = core::ParseUtcTime14("20240230000000").error().Message();
  // The "-" belongs to the URL-safe alphabet, not to the standard one that the v2 hash uses.
  const std::string std_b64 = core::Base64DecodeAs("-AAA", core::Base64Alphabet::kStandard,
                                                   core::Base64Padding::kPadded).error().Message();
  // Byte offsets count within the piece being decoded. "|more" stays in part 11, making
  // "AAAA|more", whose first bad byte is 4. WebSafe("x") is "eA", so an added "=" is byte 2. The
  // row that spoils both numbers expects the version's error. An empty record parses, so the last
  // row gets as far as the signature piece.
  const struct {
    std::string ticket;
    std::string want;
  } cases[] = {
      {"a|b", "ill-formatted SSO ticket, wanted 12 parts, got 2"},
      {"abc", "ill-formatted SSO ticket, wanted 2 parts, got 1"},
      {"a.b.c", "ill-formatted SSO ticket, wanted 2 parts, got 3"},
      {kV2 + "|more", "illegal base64 data at input byte 4"},
      {V2With(0, "x"), NumberError("Atoi", "x")},
      {V2With(7, "y"), NumberError("ParseInt", "y")},
      {V2With(0, "x").replace(V2With(0, "x").find("|100|"), 5, "|y|"), NumberError("Atoi", "x")},
      {V2With(4, "20240230000000"), bad_time},
      {V2With(11, "-AAA"), std_b64},
      {V2With(11, "AA"), "illegal base64 data at input byte 0"},
      {WebSafe("x") + "=.c2ln", "illegal base64 data at input byte 2"},
      {"a+b.c2ln", "illegal base64 data at input byte 1"},
      {WebSafe("\xff\xff\xff") + ".c2ln", "cannot decode security.staffgate.ServiceTicket"},
      {WebSafe("") + ".c2l=", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.ticket), c.want) << c.ticket;
  // The first failure wins: part 7 before part 4, part 4 before part 11.
  std::string t = V2With(7, "y");
  // Level and time are now both bad, and the level is parsed first.
  t.replace(t.find("20240102030405"), 14, "bad");
  EXPECT_EQ(Failure(t), NumberError("ParseInt", "y"));
  t = V2With(4, "bad");
  // Searching from the end hits the hash, the last part, so that time and hash are both bad.
  t.replace(t.rfind("AAAA"), 4, "-");
  EXPECT_EQ(Failure(t), core::ParseUtcTime14("bad").error().Message());
  // A ticket with a format error must fail before the verifier is asked.
  EXPECT_TRUE(verifier_->signed_bytes.empty());
}

// One leading sign is allowed; a doubled sign, a sign alone, empty text and a trailing space are
// errors. An empty optional marks a row that must fail.
TEST_F(StaffgateTest, V2Numbers) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {{"+2", 2}, {"-2", -2}, {"+-2", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
               {"2 ", std::nullopt}};
  for (const auto& c : cases) {
    // Parts 0 and 7 go through the same parser under different names, "Atoi" and "ParseInt", so
    // the wanted error depends on the part.
    for (size_t part : {size_t{0}, size_t{7}}) {
      SCOPED_TRACE(core::Sprintf("part %d %q", part, c.text));
      core::Result<LoginTicket> got = ParseLoginTicket(V2With(part, c.text));
      if (c.want) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        // Negative values are taken as they stand: the parser sets no range for version or level.
        EXPECT_EQ(part == 0 ? got->Version : got->AuthLevel, *c.want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), NumberError(part == 0 ? "Atoi" : "ParseInt", c.text));
      }
    }
  }
}

TEST_F(StaffgateTest, SignatureErrorsComeAlone) {
  // This drops the fixture's verifier, so a well-formed ticket reaches the check and finds none.
  InstallGlobalVerifier(nullptr);
  core::Result<LoginTicket> got = ParseLoginTicket(kV2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "No global verifier set");
  const core::Error refusal = core::New("bad signature");
  InstallGlobalVerifier(std::make_shared<RecordingVerifier>(refusal));
  got = ParseLoginTicket(kV2);
  ASSERT_FALSE(got.ok());
  // The errors themselves are compared, not just their text: the verifier's refusal must come
  // through unchanged.
  EXPECT_EQ(got.error(), refusal);
}

TEST_F(StaffgateTest, V2Record) {
  struct Run {
    const char* name;
    bool flag;
    std::vector<LoginTicketParseOption> options;
  };
  // The rows pair the flag with an option that agrees with nothing but itself: when an option is
  // present, it is the opposite of the flag, so the result shows which one won.
  const Run runs[] = {
      {"partner domains off", false, {}},
      {"partner domains by flag", true, {}},
      {"partner domains by option", false, {WithThirdPartyDomainEnabled(true)}},
      {"flag undone by option", true, {WithThirdPartyDomainEnabled(false)}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_FALSE(flag::Set("staffgate_partner_domains", run.flag ? "true" : "false"));
    // All runs share the fixture's verifier, so its records are cleared; otherwise the comparison
    // with a single signed text would fail from the second run on.
    verifier_->signed_bytes.clear();
    verifier_->signatures.clear();
    core::Result<LoginTicket> got = ParseLoginTicket(kV2, run.options);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Every option in the table reverses its row's flag, so an option's presence means the negated
    // flag: flag false with an option gives true.
    const bool partner = run.options.empty() ? run.flag : !run.flag;
    EXPECT_EQ(got->Version, 2);
    // Once partner domains are accepted, the address is not split into User and Domain, even
    // though this one is in the own domain.
    EXPECT_EQ(got->User, partner ? "" : "alice");
    EXPECT_EQ(got->Domain, partner ? "" : kDom);
    EXPECT_EQ(got->Email, "alice@" + kDom);
    EXPECT_EQ(got->Service, "svc");
    // This is 2024-01-02 03:04:05 UTC: 1704153600 for midnight plus 11045 seconds.
    EXPECT_EQ(got->AuthTime.tv_sec, 1704164645);
    EXPECT_EQ(got->AuthTime.tv_nsec, 0);
    EXPECT_EQ(got->AuthType, "type");
    EXPECT_EQ(got->AuthMethod, "meth");
    EXPECT_EQ(got->AuthLevel, 100);
    // The empty name comes from the "::" between "-g2" and "g4"; it is kept, not skipped.
    EXPECT_EQ(got->MemberGroups, (std::vector<std::string>{"g1", "", "g4"}));
    EXPECT_EQ(got->NonMemberGroups, (std::vector<std::string>{"g2"}));
    EXPECT_EQ(got->Signature.Method, "ecdsa");
    EXPECT_EQ(got->Signature.KeyId, "k1");
    // Four "A" characters are 24 zero bits, which decode to three zero bytes.
    EXPECT_EQ(got->Signature.Hash, std::string(3, '\0'));
    EXPECT_FALSE(got->IsForHTTPS);
    EXPECT_EQ(got->CertFP, "");
    ASSERT_EQ(verifier_->signed_bytes, std::vector<std::string>{kV2Signed});
    EXPECT_EQ(verifier_->signatures[0].Hash, std::string(3, '\0'));
  }
  // The last run left the flag true, and the refusal below needs it off.
  ASSERT_FALSE(flag::Set("staffgate_partner_domains", "false"));
  const std::string other = V2With(2, "other.test");
  EXPECT_EQ(Failure(other), "unsupported 3rd party ticket domain: alice@other.test");
  EXPECT_TRUE(ParseLoginTicket(other, {WithThirdPartyDomainEnabled(true)}).ok());

  // Both times lie outside what a 64-bit count of nanoseconds since 1970 can hold, which ends in
  // the year 2262. They pass because seconds are kept apart from nanoseconds.
  const struct {
    std::string text;
    int64_t seconds;
  } times[] = {{"23000101000000", 10413792000}, {"00010101000000", -62135596800}};
  for (const auto& c : times) {
    core::Result<LoginTicket> got = ParseLoginTicket(V2With(4, c.text));
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->AuthTime.tv_sec, c.seconds) << c.text;
  }
}

TEST_F(StaffgateTest, ProtoRecord) {
  // The version is left unset on purpose, so that the record's default shows up in the parsed
  // ticket.
  ServiceTicket st;
  st.set_user("alice@" + kDom);
  st.set_aldune_id(11);
  st.set_prod_aldune_id(12);
  st.set_service("svc");
  st.set_is_for_https(true);
  st.add_group_member("m1");
  st.add_group_member("m2");
  st.add_group_non_member("n1");
  st.set_auth_ts(1500);
  st.set_auth_level(300);
  st.set_creation_delta(250);
  st.set_key_id("key");
  st.mutable_signed_authn_data()->set_data("d");
  st.mutable_agent_attributes()->set_is_agent(true);
  auto* extra = st.mutable_extra();
  extra->set_expired_pwd(true);
  extra->set_auth_type("at");
  extra->set_vmc_id("vmc");
  extra->add_tags(security::staffgate::TAG_ORIGIN_BOUND);
  extra->mutable_dusi()->set_dusi("du");
  // One millisecond before the epoch must round down to second -1 with 999'000'000 nanoseconds,
  // not to second 0 with a negative remainder.
  extra->mutable_dusi()->set_timestamp_ms(-1);
  const std::string ticket = ProtoTicket(st, "signature");
  core::Result<LoginTicket> got = ParseLoginTicket(ticket);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Version, 3);
  EXPECT_EQ(got->User, "alice");
  EXPECT_EQ(got->Domain, kDom);
  EXPECT_EQ(got->AlduneID, 11);
  EXPECT_EQ(got->ProdAlduneID, 12);
  EXPECT_EQ(got->Dusi, "du");
  EXPECT_EQ(got->DusiObtained.tv_sec, -1);
  EXPECT_EQ(got->DusiObtained.tv_nsec, 999'000'000);
  EXPECT_EQ(got->Service, "svc");
  EXPECT_EQ(got->AuthTime.tv_sec, 1);
  EXPECT_EQ(got->AuthTime.tv_nsec, 500'000'000);
  EXPECT_EQ(got->AuthType, "at");
  // The test sets no method in the record: this value and the signature method "ecdsa" are
  // constants of the parser.
  EXPECT_EQ(got->AuthMethod, "LDAP");
  EXPECT_EQ(got->AuthLevel, 300);
  EXPECT_EQ(got->MemberGroups, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(got->NonMemberGroups, (std::vector<std::string>{"n1"}));
  EXPECT_TRUE(got->IsForHTTPS);
  EXPECT_EQ(got->CertFP, "vmc");
  EXPECT_EQ(got->Tags, (std::vector<security::staffgate::Tag>{security::staffgate::TAG_ORIGIN_BOUND}));
  EXPECT_EQ(got->Signature.Method, "ecdsa");
  EXPECT_EQ(got->Signature.KeyId, "key");
  EXPECT_EQ(got->Signature.Hash, "signature");
  EXPECT_TRUE(got->PasswordExpired);
  ASSERT_NE(got->SignedAuthnData, nullptr);
  EXPECT_EQ(got->SignedAuthnData->data(), "d");
  EXPECT_EQ(got->CreationDelta, std::chrono::milliseconds(250));
  EXPECT_EQ(got->Email, "alice@" + kDom);
  ASSERT_NE(got->AgentAttributes, nullptr);
  EXPECT_TRUE(got->AgentAttributes->is_agent());
  // The verifier must get the decoded record, not its base64 text and not the signature piece.
  EXPECT_EQ(verifier_->signed_bytes, std::vector<std::string>{st.SerializeAsString()});

  // Only the user is set, because the own-domain check needs an address. The fields read from
  // absent submessages must keep their defaults, and the two record pointers must be null.
  ServiceTicket bare;
  bare.set_user("bob@" + kDom);
  got = ParseLoginTicket(ProtoTicket(bare));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Dusi, "");
  EXPECT_EQ(got->DusiObtained.tv_sec, 0);
  EXPECT_EQ(got->AuthType, "");
  EXPECT_EQ(got->CertFP, "");
  EXPECT_TRUE(got->Tags.empty());
  EXPECT_FALSE(got->PasswordExpired);
  EXPECT_EQ(got->SignedAuthnData, nullptr);
  EXPECT_EQ(got->AgentAttributes, nullptr);
}

// A version the record states is taken as it stands (3 is only the default);
// an empty v2 group part is one empty member group and no non-member.
TEST_F(StaffgateTest, StatedVersionAndEmptyGroupPart) {
  ServiceTicket st;
  st.set_user("a@" + kDom);
  st.set_version(4);
  core::Result<LoginTicket> got = ParseLoginTicket(ProtoTicket(st));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Version, 4);
  got = ParseLoginTicket(V2With(8, ""));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->MemberGroups, std::vector<std::string>{""});
  EXPECT_TRUE(got->NonMemberGroups.empty());
  // With only "-" entries there is no empty member group, unlike the empty part above.
  got = ParseLoginTicket(V2With(8, "-x:-y"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->MemberGroups.empty());
  EXPECT_EQ(got->NonMemberGroups, (std::vector<std::string>{"x", "y"}));
}

// The largest count, 9223372036854775807, splits into 9223372036854775 seconds and 807
// milliseconds. The smallest leaves a remainder of -808, so one second is borrowed and 192
// milliseconds remain.
TEST_F(StaffgateTest, ProtoMillisecondEdges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t ms;
    int64_t sec;
    long nsec;
  } cases[] = {{kMax, 9223372036854775, 807'000'000}, {kMin, -9223372036854776, 192'000'000}, {-1500, -2, 500'000'000}};
  for (const auto& c : cases) {
    ServiceTicket st;
    st.set_user("a@" + kDom);
    st.set_auth_ts(c.ms);
    // The sign-on time and this timestamp are both converted from milliseconds, so each row checks
    // both.
    st.mutable_extra()->mutable_dusi()->set_timestamp_ms(c.ms);
    core::Result<LoginTicket> got = ParseLoginTicket(ProtoTicket(st));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->AuthTime.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(got->AuthTime.tv_nsec, c.nsec) << c.ms;
    EXPECT_EQ(got->DusiObtained.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(got->DusiObtained.tv_nsec, c.nsec) << c.ms;
  }
}

TEST_F(StaffgateTest, ProtoAddresses) {
  // An address needs exactly one "@": none gives one piece, and "a@b@c" gives three. The error
  // quotes the text, so a quotation mark and a control byte appear escaped. The literal with \x01
  // is split in two because "b" would otherwise be read as another hex digit.
  const struct {
    std::string user;
    std::string error;
  } cases[] = {
      {"no-at-sign", "wrong email address: \"no-at-sign\""},
      {"a@b@c", "wrong email address: \"a@b@c\""},
      {"a\"b", "wrong email address: \"a\\\"b\""},
      {"a\x01" "b", "wrong email address: \"a\\x01b\""},
      {"bob@other.test", "unsupported 3rd party ticket domain: bob@other.test"},
  };
  for (const auto& c : cases) {
    ServiceTicket st;
    st.set_user(c.user);
    EXPECT_EQ(Failure(ProtoTicket(st)), c.error);
    // The same users pass once partner domains are accepted, even those without an "@", because
    // the address is then not taken apart.
    core::Result<LoginTicket> got = ParseLoginTicket(ProtoTicket(st), {WithThirdPartyDomainEnabled(true)});
    ASSERT_TRUE(got.ok()) << c.user;
    EXPECT_EQ(got->Email, c.user);
    EXPECT_EQ(got->User, "");
    EXPECT_EQ(got->Domain, "");
  }
}

// Only the organisation's own domain, exactly, is its own: a domain that
// merely ends or begins with it belongs to someone else, in both ticket
// forms, unless partner domains are accepted.
TEST_F(StaffgateTest, ADomainThatOnlyContainsTheOwnDomainIsAThirdParty) {
  // These domains would get past a suffix, prefix or substring test. Even the subdomain "x." and
  // the bare leading dot must be refused, since the parser compares for equality.
  for (const std::string& domain : {"not" + kDom, "x." + kDom, kDom + ".example.test", kDom + "x", "." + kDom}) {
    SCOPED_TRACE(domain);
    const std::string refusal = "unsupported 3rd party ticket domain: bob@" + domain;
    const std::string v2 = "2|bob|" + domain + "|svc|20240102030405|type|meth|100|g1|ecdsa|k1|AAAA";
    EXPECT_EQ(Failure(v2), refusal);
    ServiceTicket st;
    st.set_user("bob@" + domain);
    EXPECT_EQ(Failure(ProtoTicket(st)), refusal);
    // Accepting partner domains lets the same tickets through in both forms, but Domain stays
    // empty, so a caller can learn the domain only from Email.
    for (const std::string& ticket : {v2, ProtoTicket(st)}) {
      core::Result<LoginTicket> partner = ParseLoginTicket(ticket, {WithThirdPartyDomainEnabled(true)});
      ASSERT_TRUE(partner.ok()) << partner.error().Message();
      EXPECT_EQ(partner->Domain, "");
      EXPECT_EQ(partner->Email, "bob@" + domain);
    }
  }
}

TEST_F(StaffgateTest, BytesThatAreNotUtf8PassAsTheyStand) {
  // Logging is set up before the capture starts, so that its own start-up output is not part of
  // what is searched.
  logging::InitLog();
  ServiceTicket st;
  st.set_service("\xff\xfe");
  st.set_user("\xff\xfe@" + kDom);
  testing::internal::CaptureStderr();
  core::Result<LoginTicket> got = ParseLoginTicket(ProtoTicket(st));
  // The capture is ended before the first assertion that can leave the test, so a failure does not
  // leave stderr redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Service, "\xff\xfe");
  EXPECT_EQ(got->User, "\xff\xfe");
  // The bytes must pass through without a message from the protobuf library on stderr.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

// Blocks inside Verify until released, counting the callers inside.
class GateVerifier : public TicketVerifier {
 public:
  core::Error Verify(const TicketSignature&, std::string_view) override {
    std::unique_lock lock(mu);
    ++inside;
    // This wakes the test, which waits on the same condition variable for the count to reach 2.
    cv.notify_all();
    // Waiting releases `mu`, so a second verification can enter and the test can read the count.
    // `open` stays true once set, so a call arriving later passes straight through.
    cv.wait(lock, [this] { return open; });
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

TEST_F(StaffgateTest, InstallationWaitsForRunningVerifications) {
  auto gate = std::make_shared<GateVerifier>();
  InstallGlobalVerifier(gate);
  std::atomic<int> parsed{0};
  std::vector<std::thread> parsers;
  // Both threads use the same gate and stay inside Verify, each holding the verifier lock as a
  // reader.
  for (int i = 0; i < 2; ++i) parsers.emplace_back([&] { parsed += ParseLoginTicket(kV2).ok(); });
  {
    std::unique_lock lock(gate->mu);
    // Reaching 2 proves that verifications run side by side; with an exclusive lock the second
    // would never get in. The time limit turns that case into a failure instead of a hang.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->inside == 2; }));
  }
  // The installer either reports through the probe that a verification holds
  // it back, or finishes; whichever comes first decides.
  bool waiting = false;    // guarded by gate->mu
  bool installed = false;  // guarded by gate->mu
  // The replacement must be in place before the installer starts, and `probe` must stay in scope
  // while it runs. The probe may take gate->mu because the parsers release it while they wait.
  auto probe = InstallationWaitsProbe().ScopedReplace([&] {
    std::lock_guard lock(gate->mu);
    waiting = true;
    gate->cv.notify_all();
  });
  std::thread installer([&] {
    // This blocks until both parsers leave Verify, so `installed` can become true only after the
    // gate opens.
    InstallGlobalVerifier(nullptr);
    std::lock_guard lock(gate->mu);
    installed = true;
    gate->cv.notify_all();
  });
  {
    std::unique_lock lock(gate->mu);
    // Accepting either flag lets an installer that wrongly gets through end the wait, so the
    // expectations below report it.
    gate->cv.wait(lock, [&] { return waiting || installed; });
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(installed);
    // The flag is set under the mutex, so a verifier between its check and its sleep cannot miss
    // the change.
    gate->open = true;
  }
  gate->cv.notify_all();
  // The gate is open, so the parsers can finish; their leaving Verify is what lets the installer
  // take the lock.
  for (auto& t : parsers) t.join();
  installer.join();
  // No lock is needed here: the join orders the installer's write before this read.
  EXPECT_TRUE(installed);
  // Both parses succeeded on the verifier they started with, although its replacement was
  // requested while they ran.
  EXPECT_EQ(parsed, 2);
}

TEST_F(StaffgateTest, FlagIsDeclared) {
  const flag::Flag* f = flag::Lookup("staffgate_partner_domains");
  ASSERT_NE(f, nullptr);
  // The usage text is built from the own domain at registration, so the expected text is built
  // from it too.
  EXPECT_EQ(f->usage, "Enables support for other domains than *." + kDom + ".");
}

}  // namespace
}  // namespace staffgate_minimal
