// Self-contained credentials and the outgoing credentials taken from a fake
// validated security context that records the questions asked of it.
#include "security/credentials/credsinternal/credsinternal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/context/proto/monitoring.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/securityinternalkeys/fake_validated_context.h"
#include "util/status/canonical_error.h"
#include "util/status/classify.h"
#include "util/status/code.h"

namespace credsinternal {
namespace {

using security::context::Monitoring;
using security::credentials::AuthenticatorProto;
using security::credentials::EndUserCredentialsProto;
using security::credentials::UserPrincipalProto;
using securityinternalkeys::testing::Answers;
using securityinternalkeys::testing::FakeInternalVs;
using securityinternalkeys::testing::FakeValidatedContext;
using securityinternalkeys::testing::WithValidatedSecurity;

// A principal known by its name alone. Tests compare principals by their serialized bytes, since
// the generated messages have no equality operator.
UserPrincipalProto User(const std::string& name) {
  UserPrincipalProto user;
  user.mutable_internal_use_only()->mutable_wendril_user()->set_user_name(name);
  return user;
}

// Credentials that have a type and nothing else. That is enough here, because the code under test
// chooses by kind and does not open the authenticators. The order given is kept, which matters
// where the first user kind decides.
EndUserCredentialsProto Creds(std::vector<AuthenticatorProto::AuthenticatorType> kinds) {
  EndUserCredentialsProto euc;
  for (auto kind : kinds) euc.add_credential()->set_type(kind);
  return euc;
}

// Reduces a record to its kinds in order, as plain numbers, so that one comparison checks which
// credentials are left and how they are arranged.
std::vector<int> Kinds(const EndUserCredentialsProto& euc) {
  std::vector<int> out;
  for (const auto& c : euc.credential()) out.push_back(c.type());
  return out;
}

// One row for each way to the answer: by user kind, by assertion, by asserted user, and by
// absence.
TEST(IsSelfContainedTest, Table) {
  // Has both NARV_ROLE and an asserted user. The same user without the credential is
  // self-contained, so this row shows that the kind is looked at first.
  EndUserCredentialsProto narv_with_user = Creds({AuthenticatorProto::NARV_ROLE});
  *narv_with_user.mutable_asserted_user() = User("u");
  EndUserCredentialsProto anonymous;
  anonymous.set_access_assertion(EndUserCredentialsProto::ANONYMOUS);
  EndUserCredentialsProto asserted;
  *asserted.mutable_asserted_user() = User("u");
  // An access assertion other than ANONYMOUS does not make a record self-contained without a user.
  EndUserCredentialsProto all_principals;
  all_principals.set_access_assertion(EndUserCredentialsProto::ALL_PRINCIPALS);
  const EndUserCredentialsProto cookie = Creds({AuthenticatorProto::ALDUNE_SERVICE_COOKIE});
  // The rows point at the records above, which lets a null pointer stand for the absent record.
  const struct {
    const char* name;
    const EndUserCredentialsProto* euc;
    bool want;
  } cases[] = {
      {"a user kind other than NARV_ROLE", &cookie, true},
      {"only NARV_ROLE, with an asserted user", &narv_with_user, false},
      {"no credentials, ANONYMOUS", &anonymous, true},
      {"no credentials, an asserted user", &asserted, true},
      {"no credentials, ALL_PRINCIPALS, no user", &all_principals, false},
      {"absent", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSelfContained(c.euc), c.want) << c.name;
}

// Three outcomes in turn: refused because there is nothing to complete, merged, and refused
// because the merge leaves no authority.
TEST(MakeSelfContainedTest, Table) {
  const EndUserCredentialsProto cookie = Creds({AuthenticatorProto::ALDUNE_SERVICE_COOKIE});
  // The assertion may be null here, as the refusal comes before it is looked at.
  const auto refused = MakeSelfContained(&cookie, nullptr);
  ASSERT_FALSE(refused.ok());
  // The message is checked in full: the text, a blank, then the text of the canonical error. The
  // two checks after it make sure that the canonical error is also wrapped, and not just quoted.
  EXPECT_EQ(refused.error().Message(), "euc is already self-contained " + status::ErrInvalidArgument().Message());
  EXPECT_TRUE(core::Is(refused.error(), status::ErrInvalidArgument()));
  EXPECT_EQ(status::CanonicalCode(refused.error()), status::kInvalidArgument);

  // SIMPLE_SECRET does not count as a user kind, so NARV_ROLE decides and the record may be
  // merged. Once NARV_ROLE is left out, the asserted user makes the remainder self-contained.
  const EndUserCredentialsProto two = Creds({AuthenticatorProto::NARV_ROLE, AuthenticatorProto::SIMPLE_SECRET});
  EndUserCredentialsProto assertion;
  assertion.set_access_assertion(EndUserCredentialsProto::SINGLE_USER);
  *assertion.mutable_asserted_user() = User("u");
  const auto merged = MakeSelfContained(&two, &assertion);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(Kinds(**merged), std::vector<int>{AuthenticatorProto::SIMPLE_SECRET});
  EXPECT_EQ((*merged)->access_assertion(), EndUserCredentialsProto::SINGLE_USER);
  EXPECT_EQ((*merged)->asserted_user().SerializeAsString(), User("u").SerializeAsString());
  // The input still has both credentials: the removal was done on a copy.
  EXPECT_EQ(Kinds(two), (std::vector<int>{AuthenticatorProto::NARV_ROLE, AuthenticatorProto::SIMPLE_SECRET}));

  EndUserCredentialsProto principals;
  principals.set_access_assertion(EndUserCredentialsProto::ALL_PRINCIPALS);
  // An assertion with no fields still has an effect: it clears the access assertion of the result.
  // ALL_PRINCIPALS is gone, no user takes its place, and the merge is refused.
  const EndUserCredentialsProto nothing;
  const auto cleared = MakeSelfContained(&principals, &nothing);
  ASSERT_FALSE(cleared.ok());
  // The text quotes the credentials as they were given, not as merged, so ALL_PRINCIPALS appears
  // in it although the result had lost it. The empty assertion prints as nothing between the
  // parentheses.
  EXPECT_EQ(cleared.error().Message(),
            "the result of merging assertion() into EUC(access_assertion: ALL_PRINCIPALS) is not self-contained " +
                status::ErrInternal().Message());
  EXPECT_EQ(status::CanonicalCode(cleared.error()), status::kInternal);
  EXPECT_EQ(principals.access_assertion(), EndUserCredentialsProto::ALL_PRINCIPALS);
}

// How each field of the assertion reaches the result, and which result is
// refused as not well formed.
TEST(MakeSelfContainedTest, AssertionFieldsAndTheNarvRoleCredentials) {
  // The record's user is v and the assertion's is u, so the result shows which of the two was
  // kept.
  const auto narvWithUser = [](std::vector<AuthenticatorProto::AuthenticatorType> kinds) {
    EndUserCredentialsProto euc = Creds(std::move(kinds));
    *euc.mutable_asserted_user() = User("v");
    return euc;
  };
  // Both arguments can be left out, which makes an assertion with a field unset, as opposed to one
  // set to a default. The merge tells these apart for both fields.
  const auto assertionOf = [](std::optional<EndUserCredentialsProto::AccessAssertion> access, const char* user) {
    EndUserCredentialsProto assertion;
    if (access) assertion.set_access_assertion(*access);
    if (user != nullptr) *assertion.mutable_asserted_user() = User(user);
    return assertion;
  };
  // The rows own their records, since each has a pair of its own. Where an error is given, the
  // kinds, access and user columns are not looked at.
  const struct {
    const char* name;
    EndUserCredentialsProto euc;
    EndUserCredentialsProto assertion;
    std::vector<int> kinds;  // of the result
    int access;
    const char* user;    // the result's asserted user; nullptr: none
    std::string error;   // empty: a result
  } cases[] = {
      {"the euc's user kept when the assertion has none",
       narvWithUser({AuthenticatorProto::NARV_ROLE}), assertionOf(EndUserCredentialsProto::SINGLE_USER, nullptr),
       {}, EndUserCredentialsProto::SINGLE_USER, "v", ""},
      {"the assertion's user replaces the euc's",
       narvWithUser({AuthenticatorProto::NARV_ROLE}), assertionOf(EndUserCredentialsProto::SINGLE_USER, "u"),
       {}, EndUserCredentialsProto::SINGLE_USER, "u", ""},
      {"every NARV_ROLE credential left out, the others kept in order",
       narvWithUser({AuthenticatorProto::NARV_ROLE, AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::NARV_ROLE,
                     AuthenticatorProto::CAP_TOKEN}),
       assertionOf(EndUserCredentialsProto::SINGLE_USER, nullptr),
       {AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::CAP_TOKEN}, EndUserCredentialsProto::SINGLE_USER, "v",
       ""},
      {"a NARV_ROLE before another user kind is still left out",
       narvWithUser({AuthenticatorProto::NARV_ROLE, AuthenticatorProto::TOVRIN}),
       assertionOf(EndUserCredentialsProto::SINGLE_USER, nullptr), {AuthenticatorProto::TOVRIN},
       EndUserCredentialsProto::SINGLE_USER, "v", ""},
      {"anonymous with the euc's user is not well formed",
       narvWithUser({AuthenticatorProto::NARV_ROLE}), assertionOf(EndUserCredentialsProto::ANONYMOUS, nullptr),
       {}, 0, nullptr,
       "the result of merging assertion(access_assertion: ANONYMOUS) into EUC(loggable_credential { type: NARV_ROLE } "
       "asserted_user { internal_use_only { wendril_user { user_name: \"v\" } } }) is not well-formed " +
           status::ErrInternal().Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared right after the call and before the branch on the outcome, so that a refused merge
    // is also shown to leave its input alone.
    const std::string before = c.euc.SerializeAsString();
    const auto got = MakeSelfContained(&c.euc, &c.assertion);
    EXPECT_EQ(c.euc.SerializeAsString(), before);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Compared as a whole, so the two quoted records are checked as well as the reason.
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(status::CanonicalCode(got.error()), status::kInternal);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Kinds(**got), c.kinds);
    EXPECT_EQ((*got)->access_assertion(), c.access);
    // Presence is checked first, so a row that expects no user cannot pass with an empty one.
    ASSERT_EQ((*got)->has_asserted_user(), c.user != nullptr);
    if (c.user != nullptr) {
      EXPECT_EQ((*got)->asserted_user().SerializeAsString(), User(c.user).SerializeAsString());
    }
  }
}

// Both records hold the same user kinds, TOVRIN and NARV_ROLE, in opposite orders. With TOVRIN
// first the answer is true; with NARV_ROLE first it is false. The SIMPLE_SECRET in front of the
// second record is passed over because it is no user kind.
TEST(IsSelfContainedTest, TheFirstUserKindDecides) {
  const EndUserCredentialsProto narv_first = Creds({AuthenticatorProto::NARV_ROLE, AuthenticatorProto::TOVRIN});
  const EndUserCredentialsProto narv_after = Creds({AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::TOVRIN,
                                                    AuthenticatorProto::NARV_ROLE});
  EXPECT_FALSE(IsSelfContained(&narv_first));
  EXPECT_TRUE(IsSelfContained(&narv_after));
}

// One row: the context's answers, what comes out, and the questions asked.
struct Row {
  const char* name;
  Answers answers;
  bool ok;
  std::vector<int> kinds;  // of the credentials
  // The access assertion of the credentials, held as a number. UNSPECIFIED is also what an unset
  // field reads as.
  int assertion;
  bool user;  // asserted user "u"
  Monitoring::AuthoritySource source;
  AuthenticatorProto::AuthenticatorType user_type;
  // The names of the questions in the order asked. A question too many, too few or out of turn
  // fails the row, which pins down the order promised in the header.
  std::vector<std::string> asked;
  // Compared with the whole message of a failing row, and left empty in rows that succeed.
  std::string error_prefix;
};

// A context that has credentials of its own and, if asked for, the user u. The attributes and
// loggable record stay unset, since a context with credentials is not asked for them.
Answers WithCreds(const EndUserCredentialsProto& euc, bool user) {
  Answers a;
  *a.internal_identity.emplace().mutable_euc() = euc;
  a.user_present = user;
  if (user) a.user = User("u");
  return a;
}

// Each row gives a fake context its answers and checks the credentials, their source and kind, and
// which questions were needed to get there.
TEST(GetOutgoingCredsTest, FromTheValidatedContext) {
  EndUserCredentialsProto principals;
  principals.set_access_assertion(EndUserCredentialsProto::ALL_PRINCIPALS);
  Answers anonymous;
  anonymous.iam_attributes.emplace().set_token("t");
  anonymous.loggable.emplace().add_reason()->set_kesvane_id(1);
  // Differs from the anonymous answers by the user alone. Both offer a data access reason, yet
  // LoggableProto is expected among the questions only when there is a user.
  Answers single = anonymous;
  single.user_present = true;
  single.user = User("u");
  // The user is reported as present but no object is given. The assertion then says SINGLE_USER
  // without naming anyone and is refused, after the four questions have been asked.
  Answers no_object;
  no_object.user_present = true;
  // What is asked when the context has credentials that need completing: the attributes and the
  // loggable record are not.
  const std::vector<std::string> first_two = {"InternalIAMIdentity", "User"};
  const std::string internal = status::ErrInternal().Message();
  // In the first row the context also has a user, but credentials that are already self-contained
  // go out untouched: the user is neither asked for nor added. The second row has two user kinds;
  // both are sent, and the first is reported as the user kind.
  Row rows[] = {
      {"one user authenticator", WithCreds(Creds({AuthenticatorProto::ALDUNE_SERVICE_COOKIE}), true), true,
       {AuthenticatorProto::ALDUNE_SERVICE_COOKIE}, EndUserCredentialsProto::UNSPECIFIED, false, Monitoring::CONTEXT,
       AuthenticatorProto::ALDUNE_SERVICE_COOKIE, {"InternalIAMIdentity"}, ""},
      {"two user authenticators, not checked",
       WithCreds(Creds({AuthenticatorProto::ALDUNE_SERVICE_COOKIE, AuthenticatorProto::INTERNAL_SSO_TICKET}), false),
       true, {AuthenticatorProto::ALDUNE_SERVICE_COOKIE, AuthenticatorProto::INTERNAL_SSO_TICKET},
       EndUserCredentialsProto::UNSPECIFIED, false, Monitoring::CONTEXT, AuthenticatorProto::ALDUNE_SERVICE_COOKIE,
       {"InternalIAMIdentity"}, ""},
      {"only NARV_ROLE, with a user", WithCreds(Creds({AuthenticatorProto::NARV_ROLE}), true), true, {},
       EndUserCredentialsProto::SINGLE_USER, true, Monitoring::CONTEXT_ASSERTION, AuthenticatorProto::NONE_REQUIRED,
       first_two, ""},
      {"ALL_PRINCIPALS, with a user", WithCreds(principals, true), true, {}, EndUserCredentialsProto::SINGLE_USER,
       true, Monitoring::CONTEXT_ASSERTION, AuthenticatorProto::NONE_REQUIRED, first_two, ""},
      {"no credentials, no user", anonymous, true, {}, EndUserCredentialsProto::ANONYMOUS, false,
       Monitoring::CONTEXT_ASSERTION, AuthenticatorProto::NONE_REQUIRED,
       {"InternalIAMIdentity", "User", "IAMAttributes"}, ""},
      {"no credentials, a user", single, true, {}, EndUserCredentialsProto::SINGLE_USER, true,
       Monitoring::CONTEXT_ASSERTION, AuthenticatorProto::NONE_REQUIRED,
       {"InternalIAMIdentity", "User", "IAMAttributes", "LoggableProto"}, ""},
      {"no credentials, a user without an object", no_object, false, {}, 0, false,
       Monitoring::UNKNOWN_AUTHORITY_SOURCE, AuthenticatorProto::NONE_REQUIRED,
       {"InternalIAMIdentity", "User", "IAMAttributes", "LoggableProto"},
       "EUC assertion isn't well-formed: access_assertion: SINGLE_USER " + internal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake is held here as well as in the context, so that its list of questions can be read
    // after the call.
    auto fake = std::make_shared<FakeValidatedContext>(row.answers);
    // Serialized from the row's answers before the call. A context without an identity has nothing
    // to compare, and the check at the end is skipped for it.
    const std::string before = row.answers.internal_identity ? row.answers.internal_identity->SerializeAsString() : "";
    const OutgoingCreds out = GetOutgoingCredsFromValidatedContext(WithValidatedSecurity(fake));
    EXPECT_EQ(fake->Asked(), row.asked);
    EXPECT_EQ(out.source, row.source);
    EXPECT_EQ(out.user_type, row.user_type);
    if (!row.ok) {
      // An error converts to true when there is something wrong, so this asks for a failure, while
      // the success path below asks ok().
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Message(), row.error_prefix);
      EXPECT_EQ(status::CanonicalCode(out.err), status::kInternal);
      EXPECT_EQ(out.creds, nullptr);
      continue;
    }
    ASSERT_TRUE(out.err.ok()) << out.err.Message();
    ASSERT_NE(out.creds, nullptr);
    EXPECT_EQ(Kinds(*out.creds), row.kinds);
    EXPECT_EQ(out.creds->access_assertion(), row.assertion);
    EXPECT_EQ(out.creds->has_asserted_user(), row.user);
    if (row.user) {
      EXPECT_EQ(out.creds->asserted_user().SerializeAsString(), User("u").SerializeAsString());
    }
    // The context's own records are never changed (asked last, after the
    // recorded questions were checked).
    if (const auto* identity = fake->InternalIAMIdentity()) {
      EXPECT_EQ(identity->SerializeAsString(), before);
    }
  }
}

// Looks into the contents that the table above does not compare: the attributes go with either
// assertion, the data access reasons with a user only.
TEST(GetOutgoingCredsTest, AttributesAndReasonsOfTheAssertion) {
  Answers anonymous;
  anonymous.iam_attributes.emplace().set_token("t");
  anonymous.loggable.emplace().add_reason()->set_kesvane_id(1);
  const OutgoingCreds none = GetOutgoingCredsFromValidatedContext(
      WithValidatedSecurity(std::make_shared<FakeValidatedContext>(anonymous)));
  ASSERT_NE(none.creds, nullptr);
  EXPECT_EQ(none.creds->iam_attributes().token(), "t");
  // The fake offers one reason and it is left out, because the request has no user.
  EXPECT_EQ(none.creds->data_access_reason_size(), 0);

  Answers single = anonymous;
  single.user_present = true;
  single.user = User("u");
  // A second reason with another number shows that the whole list is copied, and in order.
  single.loggable->add_reason()->set_kesvane_id(2);
  const OutgoingCreds with_user = GetOutgoingCredsFromValidatedContext(
      WithValidatedSecurity(std::make_shared<FakeValidatedContext>(single)));
  ASSERT_NE(with_user.creds, nullptr);
  EXPECT_EQ(with_user.creds->iam_attributes().token(), "t");
  ASSERT_EQ(with_user.creds->data_access_reason_size(), 2);
  EXPECT_EQ(with_user.creds->data_access_reason(0).kesvane_id(), 1);
  EXPECT_EQ(with_user.creds->data_access_reason(1).kesvane_id(), 2);
}

// Three contexts without a usable security object: no value, a value of another type, and an
// object that lacks the internal interface. The first is a failed precondition; the other two are
// internal errors with the same text.
TEST(GetOutgoingCredsTest, WithoutAValidatedContext) {
  const OutgoingCreds missing = GetOutgoingCredsFromValidatedContext(core::Context::Background());
  ASSERT_TRUE(missing.err);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The pointers to the documentation at the end of the message can change without breaking the
  // test.
  EXPECT_EQ(missing.err.Message().rfind("FromContext authority cannot be used with a nil "
                                        "security.ValidatedSecurity. Please check RpcSecurityPolicy configuration.",
                                        0),
            0u);
  EXPECT_TRUE(core::Is(missing.err, status::ErrFailedPrecondition()));
  EXPECT_EQ(missing.creds, nullptr);
  EXPECT_EQ(missing.source, Monitoring::UNKNOWN_AUTHORITY_SOURCE);

  const std::string does_not_implement =
      "value stored in ctx's securityinternalkeys.ContextKey does not implement the internalSecCtx interface. " +
      status::ErrInternal().Message();
  // A string under the real key: the untyped lookup finds something, so this gets past the check
  // for a missing value and fails on the type.
  const core::Context other =
      core::WithValue(core::Context::Background(), securityinternalkeys::ContextKey(), std::string("x"));
  const OutgoingCreds wrong_type = GetOutgoingCredsFromValidatedContext(other);
  EXPECT_EQ(wrong_type.err.Message(), does_not_implement);
  EXPECT_EQ(status::CanonicalCode(wrong_type.err), status::kInternal);

  // Stored with the expected type, but without the interface that the function casts to.
  auto only_vs = std::make_shared<FakeInternalVs>();
  const OutgoingCreds partial = GetOutgoingCredsFromValidatedContext(WithValidatedSecurity(only_vs));
  EXPECT_EQ(partial.err.Message(), does_not_implement);
  EXPECT_EQ(partial.creds, nullptr);
  // The object is turned down by the cast before any question is put to it.
  EXPECT_TRUE(only_vs->Asked().empty());
}

}  // namespace
}  // namespace credsinternal
