// The end-user credential checks: user kinds by number and over a record,
// and the well-formedness rules in their order.
#include "security/credentials/creds/creds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "security/credentials/proto/end_user_credentials.pb.h"
#include "util/status/classify.h"

namespace creds {
namespace {

using security::credentials::AuthenticatorProto;
using security::credentials::EndUserCredentialsProto;
using Kind = AuthenticatorProto::AuthenticatorType;

// A record with authenticators of `kinds` (none: an authenticator without a
// type).
EndUserCredentialsProto Record(const std::vector<std::optional<Kind>>& kinds) {
  EndUserCredentialsProto proto;
  for (const std::optional<Kind>& kind : kinds) {
    AuthenticatorProto* a = proto.add_credential();
    // Leaving the type unset is different from setting NONE_REQUIRED: the field stays absent, and
    // the checks have to treat it as kind 0.
    if (kind) a->set_type(*kind);
  }
  return proto;
}

TEST(CredsTest, UserKindsByNumber) {
  // These thirteen numbers are the set bits of 112126, written out so that the test does not
  // derive them from the mask it is checking.
  for (int64_t kind : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 15, 16}) EXPECT_TRUE(IsUserKind(kind)) << kind;
  // 9, 11 and 14 are gaps between user kinds; 0, 17, 18 and 31 are in range with a clear bit; -1,
  // 32 and 2147483646 fail the range test before any shift.
  for (int64_t kind : {-1, 0, 9, 11, 14, 17, 18, 31, 32, 2147483646}) EXPECT_FALSE(IsUserKind(kind)) << kind;
}

TEST(CredsTest, UserType) {
  // In the first three rows a kind that does not count comes before the user kind, so returning
  // simply the first credential's type would fail. The fourth row has only kinds that do not
  // count, and the last has no credentials.
  const struct {
    std::vector<std::optional<Kind>> kinds;
    Kind want;
  } cases[] = {
      {{AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::TOVRIN}, AuthenticatorProto::TOVRIN},
      {{AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::ALDUNE_SERVICE_COOKIE},
       AuthenticatorProto::ALDUNE_SERVICE_COOKIE},
      {{std::nullopt, AuthenticatorProto::ALDUNE_MINT}, AuthenticatorProto::ALDUNE_MINT},
      {{AuthenticatorProto::CAP_TOKEN, AuthenticatorProto::SERVICE_CONTROL_TOKEN,
        AuthenticatorProto::QUENBY_AUTHORIZATION_TOKEN, AuthenticatorProto::QUENBY_ACCESS_DELEGATION_TOKEN,
        AuthenticatorProto::UNRECOGNIZED, AuthenticatorProto::SIMPLE_SECRET},
       AuthenticatorProto::NONE_REQUIRED},
      {{}, AuthenticatorProto::NONE_REQUIRED},
  };
  for (const auto& c : cases) {
    const EndUserCredentialsProto proto = Record(c.kinds);
    // The wrapper only points at the record, so the record is kept in a local that lives as long
    // as the check.
    const EndUserCreds creds{&proto};
    EXPECT_EQ(UserType(&creds), c.want) << proto.ShortDebugString();
  }
  // Two different absences with one answer: a wrapper without a record here, and no wrapper at all
  // in the last check.
  const EndUserCreds absent_record;
  EXPECT_EQ(UserType(&absent_record), AuthenticatorProto::NONE_REQUIRED);
  EXPECT_EQ(UserType(nullptr), AuthenticatorProto::NONE_REQUIRED);
}

TEST(CredsTest, WellFormed) {
  EndUserCredentialsProto with_user;
  // Touching this member gives the asserted user some content, so its text in the error messages
  // has something to show.
  with_user.mutable_asserted_user()->mutable_internal_use_only();
  // The expected messages are built from the same text function the check uses, so the test does
  // not depend on the exact debug format.
  const std::string user_text = with_user.asserted_user().ShortDebugString();
  const struct {
    std::string name;
    std::vector<std::optional<Kind>> kinds;
    // Without a value the field is left absent, a case kept apart from an explicit UNSPECIFIED;
    // both must pass.
    std::optional<EndUserCredentialsProto::AccessAssertion> assertion;
    // Whether the row's record gets the asserted user built above.
    bool user;
    std::string error;  // empty: well formed
  } cases[] = {
      {"two user kinds before the assertion",
       {AuthenticatorProto::ALDUNE_SERVICE_COOKIE, AuthenticatorProto::INTERNAL_SSO_TICKET},
       EndUserCredentialsProto::ALL_PRINCIPALS,
       true,
       "creds: too many user authenticators: 2"},
      {"three user kinds",
       {AuthenticatorProto::ALDUNE_SERVICE_COOKIE, AuthenticatorProto::TOVRIN, AuthenticatorProto::NARV_ROLE},
       std::nullopt,
       false,
       "creds: too many user authenticators: 3"},
      {"unspecified with a user", {}, EndUserCredentialsProto::UNSPECIFIED, true, ""},
      {"no assertion with a user", {}, std::nullopt, true, ""},
      {"no assertion without a user", {}, std::nullopt, false, ""},
      {"all principals with a user", {}, EndUserCredentialsProto::ALL_PRINCIPALS, true,
       "creds: access_assertion = ALL_PRINCIPALS but asserted_user = " + user_text},
      {"all principals without a user", {}, EndUserCredentialsProto::ALL_PRINCIPALS, false, ""},
      {"anonymous with a user", {}, EndUserCredentialsProto::ANONYMOUS, true,
       "creds: access_assertion = ANONYMOUS but asserted_user = " + user_text},
      {"anonymous without a user", {}, EndUserCredentialsProto::ANONYMOUS, false, ""},
      {"single user without a user", {}, EndUserCredentialsProto::SINGLE_USER, false,
       "creds: access_assertion = SINGLE_USER but asserted_user == nil"},
      {"single user, no user authenticator", {}, EndUserCredentialsProto::SINGLE_USER, true, ""},
      {"anonymous, one user authenticator", {AuthenticatorProto::TOVRIN}, EndUserCredentialsProto::ANONYMOUS, false,
       ""},
      {"one user kind among kinds that are not counted",
       {AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::TOVRIN, AuthenticatorProto::CAP_TOKEN, std::nullopt,
        AuthenticatorProto::UNRECOGNIZED},
       EndUserCredentialsProto::SINGLE_USER, true, ""},
  };
  // The first row breaks both rules at once, two user kinds and ALL_PRINCIPALS with a user, and
  // expects the count error, which fixes the order of the rules. The last row shows that only
  // TOVRIN among five credentials is counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndUserCredentialsProto proto = Record(c.kinds);
    if (c.assertion) proto.set_access_assertion(*c.assertion);
    if (c.user) *proto.mutable_asserted_user() = with_user.asserted_user();
    // A copy taken before the call, compared in serialized form at the end to show that the check
    // leaves the record unchanged.
    const EndUserCredentialsProto before = proto;
    const EndUserCreds creds{&proto};
    const core::Error err = WellFormed(&creds);
    // A missing error is mapped to the empty string, so one comparison covers both the well-formed
    // rows and the exact messages.
    EXPECT_EQ(err ? err.Message() : "", c.error);
    if (err) {
      // The errors are built without a status code and must classify as unknown.
      EXPECT_EQ(status::CanonicalCode(err), status::kUnknown);
    }
    EXPECT_EQ(proto.SerializeAsString(), before.SerializeAsString());
  }
  // Unlike UserType, which accepts a null wrapper, this check reports it as an error, while a
  // wrapper around an absent record passes.
  const core::Error nil = WellFormed(nullptr);
  ASSERT_TRUE(nil);
  EXPECT_EQ(nil.Message(), "nil EndUserCreds");
  EXPECT_EQ(status::CanonicalCode(nil), status::kUnknown);
  const EndUserCreds absent_record;
  EXPECT_FALSE(WellFormed(&absent_record));

  // Called directly with a number outside the four assertions handled, so no record is needed; the
  // number stands in for the missing name in the message.
  const core::Error unknown = CheckAccessAssertion(7, nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message(), "creds: unrecognized access_assertion: 7 (7)");
  EXPECT_EQ(status::CanonicalCode(unknown), status::kUnknown);
}

}  // namespace
}  // namespace creds
