// Classification of errors: carried statuses, canonical errors, number parse
// errors, the end of input, ended contexts and system-call errors, alone and
// wrapped.
#include "util/status/classify.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/flag/number_parse.h"
#include "core/context.h"
#include "core/format.h"
#include "core/syserror.h"
#include "util/status/canonical_error.h"
#include "util/status/init.h"
#include "util/status/test_spaces.h"
#include "util/task/status.pb.h"

namespace status {
namespace {

// SetUp runs before each test, so both calls are repeated within one process and have to bear
// that.
class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitStatus();
    RegisterTestSpaces();
  }
};

TEST_F(ClassifyTest, ApproximateCanonicalCode) {
  Status cached(&TestPlainSpace(), 7, "x");
  // The cached canonical code takes precedence over the raw one: code 7 of this space classifies
  // as kNotFound, although 7 among the canonical codes is kPermissionDenied.
  cached.SetCanonicalCode(kNotFound);
  struct Case {
    const char* name;
    core::Error err;
    Code want;
  };
  // Most kinds of error appear both bare and wrapped, because the walk along the chain must give
  // the same code for either. Context errors are recognised by identity, so a plain error with the
  // same text stays kUnknown. An error number of 0 counts as classified and gives kOk, which ends
  // the walk, whereas EIO is not classified and falls through to kUnknown.
  const Case cases[] = {
      {"nil", core::Error(), kOk},
      {"plain", core::New("boom"), kUnknown},
      {"status", Error(kAlreadyExists, "x"), kAlreadyExists},
      {"wrapped status", core::Errorf("creating key ring: %w", Error(kAlreadyExists, "x")), kAlreadyExists},
      {"twice wrapped",
       core::Errorf("a: %w", core::Errorf("b: %w", Error(kFailedPrecondition, "not yet"))),
       kFailedPrecondition},
      {"other space, cached", core::Errorf("w: %w", cached.Err()), kNotFound},
      {"other space, mapped", Status(&TestNetSpace(), 3, "").Err(), kAborted},
      {"canonical error", CanonicalErrorOf(kNotFound), kNotFound},
      {"wrapped canonical error", core::Errorf("w: %w", ErrFailedPrecondition()), kFailedPrecondition},
      {"cancelled context", core::Canceled(), kCancelled},
      {"wrapped cancelled context", core::Errorf("waiting: %w", core::Canceled()), kCancelled},
      {"deadline", core::Errorf("waiting: %w", core::DeadlineExceeded()), kDeadlineExceeded},
      {"text like a context error", core::New("context canceled"), kUnknown},
      {"exists", core::PathError("mkdir", "/x", EEXIST), kAlreadyExists},
      {"not empty", core::PathError("rmdir", "/x", ENOTEMPTY), kAlreadyExists},
      {"missing", core::Errorf("reading: %w", core::PathError("open", "/x", ENOENT)), kNotFound},
      {"access", core::PathError("open", "/x", EACCES), kPermissionDenied},
      {"perm", core::PathError("open", "/x", EPERM), kPermissionDenied},
      {"other errno", core::PathError("read", "/x", EIO), kUnknown},
      {"path error without a cause", core::PathError("open", "/x", 0), kOk},
      {"wrapped path error without a cause", core::Errorf("w: %w", core::PathError("open", "/x", 0)), kOk},
      {"first decides", core::Errorf("w: %w", core::Errorf("%w", Error(kNotFound, ""))), kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApproximateCanonicalCode(c.err), c.want) << c.name;
    EXPECT_EQ(CanonicalCode(c.err), c.want) << c.name;
  }
}

// Puts any cause into a number parse error, so that the classification by cause can be tested
// without finding an input that makes a parser fail in that way.
core::Error ParseFailure(core::Error cause) {
  return core::Error(std::make_shared<flag::NumError>("ParseInt", "12", std::move(cause)));
}

TEST_F(ClassifyTest, NumberParseAndInputErrors) {
  struct Case {
    const char* name;
    core::Error err;
    Code want;
  };
  // 2147483648 is 2^31, one more than a signed 32-bit value holds, hence the range error. Invalid
  // bases and bit sizes are recognised by the start of the cause's text, and any other cause gives
  // kUnknown. End of input is compared by identity, so a new error reading "EOF" does not match.
  const Case cases[] = {
      {"out of range", flag::ParseDecimalInt("2147483648", 32).error, kOutOfRange},
      {"wrapped out of range", core::Errorf("bad UID: %w", flag::ParseDecimalInt("2147483648", 32).error),
       kOutOfRange},
      {"syntax", flag::ParseInt("1x").error, kInvalidArgument},
      {"boolean syntax", flag::ParseBool("maybe").error, kInvalidArgument},
      {"bit size", flag::ParseDecimalInt("1", 65).error, kInvalidArgument},
      {"base", ParseFailure(core::New("invalid base 1")), kInvalidArgument},
      {"other cause", ParseFailure(core::New("something else")), kUnknown},
      // The parse error decides even when its cause would classify otherwise.
      {"other cause over a status", ParseFailure(Error(kNotFound, "gone")), kUnknown},
      {"end of input", core::EndOfInput(), kOutOfRange},
      {"wrapped end of input", core::Errorf("reading: %w", core::EndOfInput()), kOutOfRange},
      {"unexpected end of input", core::UnexpectedEndOfInput(), kFailedPrecondition},
      {"closed pipe", core::Errorf("writing: %w", core::PathError("write", "", EPIPE)), kFailedPrecondition},
      {"text like end of input", core::New("EOF"), kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ApproximateCanonicalCode(c.err), c.want) << c.name;
}

// Canonical handles number parse errors before everything else and drops their text, so the status
// prints as its code alone. Other platform errors keep theirs, as the end of input shows.
TEST_F(ClassifyTest, CanonicalOfANumberParseErrorHasNoMessage) {
  const core::Error err = flag::ParseDecimalInt("1", 0).error;
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"1\": invalid bit size 0");
  std::optional<Status> st = Canonical(err);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), kInvalidArgument);
  EXPECT_EQ(st->msg(), "");
  // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615, so the cause is a
  // range error.
  EXPECT_EQ(Canonical(flag::ParseUint("99999999999999999999").error)->String(), "generic::out_of_range");
  EXPECT_EQ(Canonical(core::EndOfInput())->String(), "generic::out_of_range: EOF");
}

TEST_F(ClassifyTest, OutermostCarrierDecidesEvenWhenOk) {
  // An OK status stops the walk: the error it wraps is not looked at.
  class OkOverCause final : public core::ErrorRep, public StatusCarrier {
   public:
    std::string Message() const override { return "ok over cause"; }
    // Would classify as kNotFound if the walk went past the outer error, which makes a wrong
    // continuation visible in the result.
    core::Error Unwrap() const override { return Error(kNotFound, "x"); }
    // Nullopt stands for an OK status: ApproximateCanonicalCode turns it into kOk, and FromError
    // reports that there is no status to give.
    std::optional<Status> CarriedStatus() const override { return std::nullopt; }
  };
  core::Error err(std::make_shared<OkOverCause>());
  EXPECT_EQ(ApproximateCanonicalCode(err), kOk);
  auto [st, ok] = FromError(err);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(st.has_value());
}

TEST_F(ClassifyTest, FromError) {
  {
    auto [st, ok] = FromError(core::Error());
    // A nil error counts as converted although there is no status, so a caller must look at the
    // optional before using it, even when `ok` is true.
    EXPECT_TRUE(ok);
    EXPECT_FALSE(st.has_value());
  }
  {
    auto [st, ok] = FromError(core::New("plain"));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(st.has_value());
  }
  {
    Status inner(&TestPlainSpace(), 7, "inner");
    inner.SetCanonicalCode(kNotFound);
    // Attaches a payload, to show below that the copy made for a wrapped status takes over the
    // message set too.
    ASSERT_TRUE(inner.SetExtension(util::StatusProto::message_set_extension, util::StatusProto()).ok());
    core::Error err = core::Errorf("outer: %w", inner.Err());
    auto [st, ok] = FromError(err);
    ASSERT_TRUE(ok);
    EXPECT_EQ(st->space(), &TestPlainSpace());
    EXPECT_EQ(st->code(), 7);
    EXPECT_EQ(st->cached_canonical_code(), kNotFound);
    // Only the message differs from the inner status. It becomes the whole text of the outer
    // error, including the printed form of the inner one, while space, code and cached canonical
    // code stay.
    EXPECT_EQ(st->msg(), "outer: TESTPLAIN::7: inner");
    EXPECT_TRUE(st->HasExtension(util::StatusProto::message_set_extension));
  }
  {
    // An error that carries a status itself gives it unchanged: the message stays "own" and is not
    // replaced by the error's printed text.
    auto [st, ok] = FromError(Error(kNotFound, "own"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(st->String(), "generic::not_found: own");
  }
}

TEST_F(ClassifyTest, Canonical) {
  EXPECT_FALSE(Canonical(core::Error()).has_value());
  std::optional<Status> plain = Canonical(core::New("boom"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->String(), "generic::unknown: boom");
  std::optional<Status> cancelled = Canonical(core::Errorf("w: %w", core::Canceled()));
  // ApproximateCanonicalCode would unwrap the same error and give kCancelled. Canonical follows
  // the chain only for carried statuses, not for platform errors.
  EXPECT_EQ(cancelled->code(), kUnknown);  // only the error itself is classified here
  EXPECT_EQ(Canonical(core::Canceled())->String(), "generic::cancelled: context canceled");
  // A system-call error is classified by its error number and keeps its text.
  const core::Error missing = core::PathError("open", "/x", ENOENT);
  EXPECT_EQ(Canonical(missing)->String(), "generic::not_found: " + missing.Message());
  // The optional holds a status here even though its code is OK; only a nil error gives nullopt.
  EXPECT_EQ(Canonical(core::PathError("open", "/x", 0))->code(), kOk);
  // The status is found through the wrapper, and its space then maps code 3 to kAborted. The
  // message is the text of the whole chain.
  std::optional<Status> other = Canonical(core::Errorf("w: %w", Status(&TestNetSpace(), 3, "m").Err()));
  EXPECT_TRUE(other->IsCanonicalSpace());
  EXPECT_EQ(other->code(), kAborted);
  EXPECT_EQ(other->msg(), "w: TESTNET::three: m");
}

TEST_F(ClassifyTest, ErrorIs) {
  Status cached(&TestPlainSpace(), 1, "");
  // The raw code 1 would be kCancelled if read as canonical; the match below depends on the cached
  // code.
  cached.SetCanonicalCode(kFailedPrecondition);
  EXPECT_TRUE(ErrorIs(core::Errorf("w: %w", cached.Err()), ErrFailedPrecondition()));
  EXPECT_TRUE(ErrorIs(Error(kInvalidArgument, "x"), ErrInvalidArgument()));
  EXPECT_FALSE(ErrorIs(Error(kInvalidArgument, "x"), ErrInternal()));
  // The target has the same text as ErrInvalidArgument but is not a canonical error, so nothing
  // can match it.
  EXPECT_FALSE(ErrorIs(Error(kInvalidArgument, "x"), core::New("invalid argument")));
  // With no status anywhere in the chain the answer is false, whatever the target; kUnknown is not
  // assumed.
  EXPECT_FALSE(ErrorIs(core::New("plain"), ErrInternal()));
}

}  // namespace
}  // namespace status
