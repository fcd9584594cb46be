// Status records: text forms, canonical codes of every space, equality,
// extensions, the error form and the space registry.
#include "util/status/status.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "core/format.h"
#include "util/status/canonical_error.h"
#include "util/status/init.h"
#include "util/status/test_spaces.h"
#include "util/task/status.pb.h"

// Checks status records mostly through tables of statuses with their expected texts, codes and
// comparison results. The fixture sets up the status component and registers two more spaces,
// TESTNET and TESTPLAIN, so that the same questions can be put to spaces with their own code
// mappings. Calls that panic or exit run in a child process, which keeps the test process alive.
// The last test works without the fixture and uses the function declared here to run the static
// destructors while its own code can still call the canonical space.
extern "C" void __cxa_finalize(void*);

namespace status {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  // Runs before each test, so both calls must bear repeating within one process; the registry
  // itself panics on a second registration of a name.
  void SetUp() override {
    InitStatus();
    RegisterTestSpaces();
  }
};

TEST_F(StatusTest, TextForms) {
  struct Case {
    Status st;
    std::string want_short;
    std::string want;
  };
  // Code 0 reads as OK without asking the space, but a message is still shown after it. Code 99
  // has no name, so its digits stand in.
  const Case cases[] = {
      {Status(), "OK", "OK"},
      {Newf(0, "x"), "OK", "OK: x"},
      {New(5, "gone"), "generic::not_found", "generic::not_found: gone"},
      {New(1, ""), "generic::cancelled", "generic::cancelled"},
      {New(99, "m"), "generic::99", "generic::99: m"},
      {New(20, ""), "generic::do_not_use_reserved_for_future_expansion_use_default_in_switch_instead_",
       "generic::do_not_use_reserved_for_future_expansion_use_default_in_switch_instead_"},
      {Status(&TestNetSpace(), 3, "m"), "TESTNET::three", "TESTNET::three: m"},
      {Status(&TestPlainSpace(), 7, ""), "TESTPLAIN::7", "TESTPLAIN::7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.ShortString(), c.want_short);
    EXPECT_EQ(c.st.String(), c.want);
    // Formatting the status itself must give the same text as String.
    EXPECT_EQ(core::Sprintf("%v", c.st), c.want);
  }
}

TEST_F(StatusTest, CanonicalCodeOfEverySpace) {
  struct Case {
    Status st;
    Code want;
  };
  Status cached(&TestPlainSpace(), 7, "");
  // TESTPLAIN maps code 7 to 4, so getting 5 for this status shows that the cache is consulted
  // before the space.
  cached.SetCanonicalCode(kNotFound);
  // Code 17 has no name and becomes unknown, while 20 has one and stays 20. The wide code comes
  // back whole, as 4294967301 and not as 5, because CanonicalCode returns the stored code
  // unchanged.
  const Case cases[] = {
      {Status(), kOk},
      {New(5, ""), kNotFound},
      {New(16, ""), kUnauthenticated},
      {New(17, ""), kUnknown},
      {New(20, ""), 20},
      {New(99, ""), kUnknown},
      {New(Code{1} << 32 | 5, ""), Code{1} << 32 | 5},  // named by its low 32 bits
      {Status(&TestNetSpace(), 3, ""), kAborted},
      {Status(&TestPlainSpace(), 7, ""), kDeadlineExceeded},
      {cached, kNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.CanonicalCode(), c.want) << c.st.String();
}

TEST_F(StatusTest, SetCanonicalCodeIgnoredInCanonicalSpace) {
  Status st = New(5, "");
  // Dropped without an error: the code of a canonical-space status is already its canonical code,
  // so the cache stays 0.
  st.SetCanonicalCode(kInternal);
  EXPECT_EQ(st.cached_canonical_code(), 0);
  EXPECT_EQ(st.CanonicalCode(), kNotFound);
}

TEST_F(StatusTest, ErrorAndErrorfAreNilForCodeZero) {
  // Code 0 gives no error even with a message, so the text "x" is lost here.
  EXPECT_TRUE(Error(0, "x").ok());
  EXPECT_TRUE(Errorf(0, "x %d", 1).ok());
  EXPECT_TRUE(Newf(0, "x").Err().ok());
  core::Error err = Errorf(kInvalidArgument, "bad %q", "v");
  // An error converts to true when it holds something, the reverse of ok().
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "generic::invalid_argument: bad \"v\"");
  // The error's representation is the status itself, so the code can be recovered from it without
  // parsing the text.
  auto* st = core::As<Status>(err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), kInvalidArgument);
}

TEST_F(StatusTest, CanonicalFormOfAnotherSpace) {
  Status st(&TestNetSpace(), 3, "m");
  // An empty payload is enough, since only the presence of the extension is checked below.
  ASSERT_TRUE(st.SetExtension(util::StatusProto::message_set_extension, util::StatusProto()).ok());
  Status canonical = st.Canonical();
  EXPECT_TRUE(canonical.IsCanonicalSpace());
  // TESTNET maps its code 3 to aborted, and that becomes the code of the new status.
  EXPECT_EQ(canonical.code(), kAborted);
  EXPECT_EQ(canonical.msg(), "m");
  EXPECT_TRUE(canonical.HasExtension(util::StatusProto::message_set_extension));
  EXPECT_NE(canonical.message_set(), st.message_set());  // a deep copy
  // A status already in the canonical space comes back as an equal copy.
  EXPECT_TRUE(New(5, "x").Canonical().Equal(New(5, "x")));
}

TEST_F(StatusTest, Equality) {
  Status with_ext = New(5, "x");
  util::StatusProto inner;
  inner.set_code(1);
  ASSERT_TRUE(with_ext.SetExtension(util::StatusProto::message_set_extension, inner).ok());
  Status cached(&TestPlainSpace(), 7, "x");
  // Differs from the uncached status below only in the cache, which Equal compares and
  // ShallowEqual does not.
  cached.SetCanonicalCode(kNotFound);
  Status zero = New(0, "");
  struct Case {
    const Status* a;
    const Status* b;
    bool equal;
    bool shallow;
  };
  Status plain = New(5, "x");
  Status other_msg = New(5, "y");
  // Has the same code and message as the plain status, so only the space name can tell them apart,
  // and it does so in both comparisons.
  Status other_space(&TestPlainSpace(), 5, "x");
  Status uncached(&TestPlainSpace(), 7, "x");
  // A null pointer stands for the zero status, so it equals a status with code 0 and no message,
  // and another null pointer.
  const Case cases[] = {
      {&plain, &plain, true, true},
      {&plain, &with_ext, false, true},
      {&plain, &other_msg, false, true},
      {&plain, &other_space, false, false},
      {&cached, &uncached, false, true},
      {nullptr, &zero, true, true},
      {nullptr, nullptr, true, true},
      {nullptr, &plain, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << (c.a ? c.a->String() : "nil") << " vs " << (c.b ? c.b->String() : "nil");
    EXPECT_EQ(ShallowEqual(c.a, c.b), c.shallow);
  }
}

TEST_F(StatusTest, Extensions) {
  Status st = New(5, "x");
  // No container exists until the first SetExtension creates one; the reads below must cope with
  // its absence.
  EXPECT_EQ(st.message_set(), nullptr);
  EXPECT_FALSE(st.HasExtension(util::StatusProto::message_set_extension));
  auto missing = st.GetExtension(util::StatusProto::message_set_extension);
  // An absent extension is reported as an error and not as an empty message.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "proto: missing extension");

  util::StatusProto inner;
  inner.set_message("inner");
  ASSERT_TRUE(st.SetExtension(util::StatusProto::message_set_extension, inner).ok());
  EXPECT_TRUE(st.HasExtension(util::StatusProto::message_set_extension));
  auto got = st.GetExtension(util::StatusProto::message_set_extension);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->message(), "inner");

  Status* none = nullptr;
  // With a missing status, writing and reading both answer ErrNilStatus, while HasExtension, which
  // has no way to report an error, just says false.
  EXPECT_EQ(SetExtension(none, util::StatusProto::message_set_extension, inner), ErrNilStatus());
  EXPECT_EQ(GetExtension(none, util::StatusProto::message_set_extension).error().Message(),
            "status: the current status is nil");
  EXPECT_FALSE(HasExtension(none, util::StatusProto::message_set_extension));
}

TEST_F(StatusTest, CanonicalErrorTexts) {
  EXPECT_EQ(ErrInvalidArgument().Message(), "invalid argument");
  EXPECT_EQ(CanonicalErrorOf(0).Message(), "code 0");
  // The error text has one l where the name in the canonical space has two; both spellings are
  // fixed by these checks.
  EXPECT_EQ(CanonicalErrorOf(1).Message(), "canceled");
  EXPECT_EQ(New(1, "").ShortString(), "generic::cancelled");
  // Like 0 above, a code without a text of its own falls back to its digits.
  EXPECT_EQ(CanonicalErrorOf(17).Message(), "code 17");
  auto* carrier = dynamic_cast<const StatusCarrier*>(ErrInternal().rep());
  ASSERT_NE(carrier, nullptr);
  // The carried status uses the error's text as its message, which is why the word appears twice.
  EXPECT_EQ(carrier->CarriedStatus()->String(), "generic::internal: internal");
}

// Every canonical code has its own error text and its own name in the
// canonical space; an error of the code carries a status of that code.
TEST_F(StatusTest, EveryCanonicalCodeHasItsTexts) {
  struct Case {
    Code code;
    const char* text;
    const char* name;
  };
  // Covers 1 to 16. The text has spaces where the name has underscores, and code 1 is also spelled
  // differently in the two.
  const Case cases[] = {
      {1, "canceled", "cancelled"}, {2, "unknown", "unknown"},
      {3, "invalid argument", "invalid_argument"}, {4, "deadline exceeded", "deadline_exceeded"},
      {5, "not found", "not_found"}, {6, "already exists", "already_exists"},
      {7, "permission denied", "permission_denied"}, {8, "resource exhausted", "resource_exhausted"},
      {9, "failed precondition", "failed_precondition"}, {10, "aborted", "aborted"},
      {11, "out of range", "out_of_range"}, {12, "unimplemented", "unimplemented"},
      {13, "internal", "internal"}, {14, "unavailable", "unavailable"},
      {15, "data loss", "data_loss"}, {16, "unauthenticated", "unauthenticated"},
  };
  for (const Case& c : cases) {
    const core::Error err = CanonicalErrorOf(c.code);
    EXPECT_EQ(err.Message(), c.text) << c.code;
    EXPECT_EQ(New(c.code, "").ShortString(), std::string("generic::") + c.name) << c.code;
    auto* carrier = dynamic_cast<const StatusCarrier*>(err.rep());
    ASSERT_NE(carrier, nullptr) << c.code;
    EXPECT_EQ(carrier->CarriedStatus()->String(), std::string("generic::") + c.name + ": " + c.text) << c.code;
  }
}

TEST_F(StatusTest, ErrorFormIsTimeoutTemporary) {
  Status plain_deadline(&TestPlainSpace(), 1, "");
  // Code 1 by itself says nothing of a deadline; the cached canonical code is what makes this
  // status a timeout.
  plain_deadline.SetCanonicalCode(kDeadlineExceeded);
  EXPECT_TRUE(New(4, "").Timeout());
  EXPECT_TRUE(plain_deadline.Timeout());
  EXPECT_FALSE(New(14, "").Timeout());
  EXPECT_TRUE(New(14, "").Temporary());
  EXPECT_FALSE(Status(&TestNetSpace(), 3, "").Timeout());  // the net space decides: never
  // TESTNET maps code 3 to aborted, which the canonical fallback would not call temporary, so this
  // shows that the space's own answer is used.
  EXPECT_TRUE(Status(&TestNetSpace(), 3, "").Temporary());

  Status failed(&TestPlainSpace(), 9, "");
  // Is compares the canonical code, here the cached one, so a status of another space can match a
  // canonical error.
  failed.SetCanonicalCode(kFailedPrecondition);
  EXPECT_TRUE(failed.Is(ErrFailedPrecondition()));
  EXPECT_TRUE(New(9, "").Is(ErrFailedPrecondition()));
  // The text is the same, but the target is not a canonical error; Is goes by type and code and
  // never by text.
  EXPECT_FALSE(New(9, "").Is(core::New("failed precondition")));
  EXPECT_FALSE(New(3, "").Is(ErrFailedPrecondition()));
}

TEST_F(StatusTest, SaveStackTraceAppendsTheStack) {
  ASSERT_TRUE(flag::Set("util_status_save_stack_trace", "true").ok());
  Status st = New(5, "gone");
  // Switched off straight after the one New that needs it, because the flag is shared by the whole
  // process and would add stacks to the messages of later tests.
  ASSERT_TRUE(flag::Set("util_status_save_stack_trace", "false").ok());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(st.msg().rfind("gone\n== STACK ==\n", 0), 0u) << st.msg();
  // The stack's wording varies, so it is enough that something follows the marker.
  EXPECT_GT(st.msg().size(), std::string("gone\n== STACK ==\n").size());
  EXPECT_EQ(New(5, "gone").msg(), "gone");
}

TEST_F(StatusTest, RegistryFindsSpacesByName) {
  // The addresses must match, since the registry keeps pointers to the spaces and not copies.
  // SetUp has registered all three names used here.
  EXPECT_EQ(FindSpace("generic"), &CanonicalSpace());
  EXPECT_EQ(FindSpace("TESTNET"), &TestNetSpace());
  EXPECT_EQ(FindSpace("nosuch"), nullptr);
  EXPECT_EQ(&MustFindSpace("TESTPLAIN"), &TestPlainSpace());
}

TEST_F(StatusTest, RegistryRefusesDuplicatesAndUnknownNames) {
  // Each call runs in a child process, so the panic does not end the test run; the text is matched
  // against what the child writes to standard error. SetUp has already registered "generic", which
  // makes this one a duplicate.
  EXPECT_DEATH(RegisterSpace(CanonicalSpace()), "util/task/go/status: duplicate RegisterSpace: generic");
  EXPECT_DEATH(MustFindSpace("nosuch"), "util/task/go/status: unknown status space: nosuch");
}

// Exit hooks and static destructors run in an order no one controls: the
// canonical space must still answer after every destructor has run.
TEST(SpaceDeathTest, CanonicalSpaceOutlivesStaticDestruction) {
  // The space is fetched before the destructors run, so that it already exists when they do;
  // fetched afterwards, it would be newly built and the test would prove nothing. The name goes to
  // standard error, where the pattern is looked for, and _Exit leaves without running exit
  // handlers or destructors again.
  EXPECT_EXIT(
      {
        const NetSpace& space = CanonicalSpace();
        __cxa_finalize(nullptr);  // what exit does: every static destructor
        std::fprintf(stderr, "%s\n", space.CodeText(kNotFound).c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "not_found");
}

}  // namespace
}  // namespace status
