// The reason validation: the count and absence, each rule on a test record of
// many kinds, the real data-access reason with its own rules, and concurrent
// use.
#include "security/data_access/reasons/reasons.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/proto2/bridge/message_set.h"
#include "reasontest/reason_kinds.pb.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/data_access/reasons/reasons_internal.h"

namespace reasons {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using security::credentials::DataAccessReason;
using Value = std::variant<int64_t, std::string, bool>;

// Sets the field `name` of `record` through reflection (which also reaches
// deprecated members without naming their accessors).
void Set(Message& record, const std::string& name, const Value& value) {
  // The lookup happens at run time, so a misspelt name in a table row shows up as a failed test
  // rather than a compile error. ASSERT_NE leaves only this function: the caller goes on with a
  // record whose field was not set.
  const FieldDescriptor* field = record.GetDescriptor()->FindFieldByName(name);
  ASSERT_NE(field, nullptr) << name;
  const google::protobuf::Reflection* r = record.GetReflection();
  // Value has a single integer alternative, so the numeric and enum kinds take an int64_t and cast
  // it to the field's own type. A row whose alternative does not fit the field's kind makes
  // std::get throw std::bad_variant_access.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&record, field, std::get<int64_t>(value)); break;
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&record, field, static_cast<int32_t>(std::get<int64_t>(value))); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&record, field, static_cast<uint64_t>(std::get<int64_t>(value))); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&record, field, static_cast<uint32_t>(std::get<int64_t>(value))); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&record, field, static_cast<double>(std::get<int64_t>(value))); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&record, field, std::get<bool>(value)); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&record, field, static_cast<int>(std::get<int64_t>(value))); break;
    // This C++ type covers both string and bytes fields, so the `raw` row comes through here too.
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(&record, field, std::get<std::string>(value)); break;
    // The value is ignored. Asking for the mutable submessage is enough to make the field present,
    // which is what the `inner` row needs; its int64_t{0} only fills the slot.
    case FieldDescriptor::CPPTYPE_MESSAGE: r->MutableMessage(&record, field); break;
    default: FAIL() << name;
  }
}

// One table line: the field to fill, what to put in it, and the complete message expected. The
// comparison is exact, so `want` has to repeat the quoting and escaping of the real message.
struct Row {
  const char* field;
  Value value;
  const char* want;  // "" when the reason passes
};

// Goes through the lower-case detectFormatViolation, which accepts a record of another type such
// as ReasonKinds; the tests on DataAccessReason itself call DetectFormatViolation.
std::string Check(const Message& record) { return detectFormatViolation(&record).Message(); }

// Runs each row on a new record of the prototype's type, so one field is populated at a time and
// no value carries over to the next row. A leftover field would bring in the count rule, which has
// a message of its own.
void ExpectRows(const Message& prototype, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    std::unique_ptr<Message> record(prototype.New());
    Set(*record, row.field, row.value);
    // The trace prints the filled record, so it has to come after Set; a failure inside Set
    // reports just the field name.
    SCOPED_TRACE(std::string(row.field) + ": " + record->ShortDebugString());
    const core::Error err = detectFormatViolation(record.get());
    EXPECT_EQ(err ? err.Message() : "", row.want);
  }
}

// The ends of the int64_t range, used on fields that have no limit on that side.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Having no reason is reported in the same way for an empty record, a null pointer and a record of
// another type. The message ends with the record's short text form, which is empty here, hence the
// trailing space; a null pointer prints <nil>. ReasonKinds is also reported as DataAccessReason,
// so that name does not come from the descriptor.
TEST(ReasonsTest, CountAndAbsence) {
  DataAccessReason empty;
  EXPECT_EQ(DetectFormatViolation(&empty).Message(), "DataAccessReason has 0 reasons (expected 1) for ");
  EXPECT_EQ(DetectFormatViolation(nullptr).Message(), "DataAccessReason has 0 reasons (expected 1) for <nil>");
  reasontest::ReasonKinds none;
  EXPECT_EQ(Check(none), "DataAccessReason has 0 reasons (expected 1) for ");
}

// A value that fails its pattern is quoted in the message together with the pattern, both escaped:
// the pattern ^\d+$ appears with a doubled backslash, the byte FF as \xff and a newline as \n. An
// empty string in `anything` passes instead of giving the count message, so a field set to ""
// still counts as a reason.
TEST(ReasonsTest, Patterns) {
  // The value with a NUL is built with an explicit length, 6 + 1 + 5 = 12 bytes, because the plain
  // std::string constructor would stop at the NUL and the row would test just "before".
  ExpectRows(reasontest::ReasonKinds(),
             {
                 {"anchored_digits", std::string("123"), ""},
                 {"anchored_digits", std::string("12a"), R"(value "12a" does not match regex "^\\d+$")"},
                 {"digits_anywhere", std::string("abc1"), ""},
                 {"leading_digits", std::string("123abc"), ""},
                 {"anything", std::string(""), ""},
                 {"anything", std::string("anything\nat all"), ""},
                 // Any bytes pass the any-text pattern: not UTF-8, UTF-8, a NUL.
                 {"anything", std::string("\xff\xfe"), ""},
                 {"anything", std::string("gr\xc3\xbc\xc3\x9f \xe2\x82\xac"), ""},
                 {"anything", std::string("before\0after", 12), ""},
                 {"anchored_digits", std::string("\xff\xfe"), R"(value "\xff\xfe" does not match regex "^\\d+$")"},
                 {"anchored_digits", std::string("a\"b\nc\x01"),
                  R"(value "a\"b\nc\x01" does not match regex "^\\d+$")"},
             });
}

// Both limits are inclusive: `empty_min` accepts 0 and 99999999 but refuses -1 and 100000000. The
// lower limit is tested first, as `contradictory` (lower 1, upper -1) shows: 0 breaks both limits
// and reports the lower one, while 1 and 5 get past it and report the upper one. `unlimited`
// accepts both ends of the range, so a missing limit is not taken as zero.
TEST(ReasonsTest, IntegerLimits) {
  ExpectRows(reasontest::ReasonKinds(),
             {
                 {"min_one", int64_t{1}, ""},
                 {"min_one", kMax, ""},
                 {"min_one", int64_t{0}, "value 0 < lower limit 1"},
                 {"empty_min", int64_t{0}, ""},
                 {"empty_min", int64_t{99999999}, ""},
                 {"empty_min", int64_t{-1}, "value -1 < lower limit 0"},
                 {"empty_min", int64_t{100000000}, "value 100000000 > upper limit 99999999"},
                 {"contradictory", int64_t{0}, "value 0 < lower limit 1"},
                 {"contradictory", int64_t{5}, "value 5 > upper limit -1"},
                 {"contradictory", int64_t{1}, "value 1 > upper limit -1"},
                 {"unlimited", kMin, ""},
                 {"unlimited", kMax, ""},
                 {"small", int64_t{-5}, "value -5 < lower limit 0"},
                 {"small", int64_t{0}, ""},
             });
}

// Here the fault lies in the rule attached to the field and not in the value, so the messages name
// the rule and leave the value out.
TEST(ReasonsTest, RulesOfTheWrongKind) {
  ExpectRows(reasontest::ReasonKinds(),
             {
                 {"int_with_regex", int64_t{5}, "unexpected `regex` for int reason"},
                 {"string_with_min", std::string("x"), "unexpected `min_value` for string reason"},
                 {"string_with_max", std::string("x"), "unexpected `max_value` for string reason"},
                 {"empty_regex", std::string("x"), "empty regex for string field"},
             });
  // This case stays out of the table because the end of its message is RE2's own text, and the
  // table compares whole messages.
  reasontest::ReasonKinds broken;
  broken.set_broken_regex("x");
  // RE2 logs patterns it cannot compile unless told not to. The capture must surround the check
  // for the last expectation to notice such output.
  testing::internal::CaptureStderr();
  const std::string got = Check(broken);
  const std::string written = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(got.rfind(R"(regex "(" didn't compile: )", 0), 0u) << got;
  EXPECT_GT(got.size(), std::string(R"(regex "(" didn't compile: )").size()) << "RE2's own message follows";
  EXPECT_EQ(written, "") << "nothing reaches standard error";
}

// The number in brackets is the field's declared type, not its C++ type. The difference matters:
// `zigzag64` is an int64_t in C++ and `raw` a std::string, just like fields that can be validated,
// yet both are refused for being sint64 and bytes.
TEST(ReasonsTest, KindsThatCannotBeValidated) {
  ExpectRows(reasontest::ReasonKinds(),
             {
                 {"flag", true, "cannot validate access for field flag of type bool(8)"},
                 {"unsigned64", int64_t{1}, "cannot validate access for field unsigned64 of type uint64(4)"},
                 {"unsigned32", int64_t{1}, "cannot validate access for field unsigned32 of type uint32(13)"},
                 {"zigzag64", int64_t{1}, "cannot validate access for field zigzag64 of type sint64(18)"},
                 {"fixed", int64_t{1}, "cannot validate access for field fixed of type fixed32(7)"},
                 {"real", int64_t{1}, "cannot validate access for field real of type double(1)"},
                 {"color", int64_t{0}, "cannot validate access for field color of type enum(14)"},
                 {"raw", std::string("x"), "cannot validate access for field raw of type bytes(12)"},
                 {"inner", int64_t{0}, "cannot validate access for field inner of type message(11)"},
             });
}

TEST(ReasonsTest, FieldWithoutRule) {
  reasontest::ReasonKinds record;
  record.set_unruled("x");
  const core::Error err = detectFormatViolation(&record);
  EXPECT_EQ(err.Message(), R"(field "unruled" has no validator: proto: missing extension)");
  // The message alone could be right while the cause was lost. This checks that the
  // missing-extension error can still be recognised inside the one returned.
  EXPECT_TRUE(core::Is(err, protolegacyextension::ErrMissing()));
}

// Field rules come before the count. With two fields set, the first failing one decides the
// message, and the count is reported only once both have passed.
TEST(ReasonsTest, TwoPopulatedFields) {
  reasontest::ReasonKinds firstFails;
  firstFails.set_anchored_digits("x");
  firstFails.set_unruled("y");
  EXPECT_EQ(Check(firstFails), R"(value "x" does not match regex "^\\d+$")");

  // The first field now passes, so the check goes on to the second and reports its missing rule.
  reasontest::ReasonKinds laterFails;
  laterFails.set_anchored_digits("1");
  laterFails.set_unruled("y");
  EXPECT_EQ(Check(laterFails), R"(field "unruled" has no validator: proto: missing extension)");

  reasontest::ReasonKinds bothPass;
  bothPass.set_anchored_digits("1");
  bothPass.set_min_one(2);
  EXPECT_EQ(Check(bothPass), "DataAccessReason has 2 reasons (expected 1) for " + bothPass.ShortDebugString());
  // Pins the text form itself, since the expectation above is built with the same call and would
  // follow any change in it.
  EXPECT_EQ(bothPass.ShortDebugString(), R"(anchored_digits: "1" min_one: 2)");
}

// The limits and patterns that the real record declares. Zero passes for `kesvane_id` but not for
// `drask_id`, whose lower limit is 1; `graddon_id` starts at exactly 100000; `enterprise_pin`
// takes six or eight digits, so seven fail.
TEST(ReasonsTest, TheDataAccessReasonsOwnRules) {
  ExpectRows(DataAccessReason(),
             {
                 {"kesvane_id", int64_t{0}, ""},
                 {"kesvane_id", int64_t{-1}, "value -1 < lower limit 0"},
                 {"tessock_matter_id", int64_t{0}, "value 0 < lower limit 1"},
                 {"drask_id", int64_t{0}, "value 0 < lower limit 1"},
                 {"belcor_id", int64_t{0}, "value 0 < lower limit 1"},
                 {"belcor_id", int64_t{5}, "value 5 > upper limit -1"},
                 {"graddon_id", int64_t{99999}, "value 99999 < lower limit 100000"},
                 {"graddon_id", int64_t{100000}, ""},
                 {"hadrel_case_number", int64_t{100000000}, "value 100000000 > upper limit 99999999"},
                 {"nolvet_id", std::string("i_abc-x"), ""},
                 {"enterprise_pin", std::string("1234567"),
                  R"(value "1234567" does not match regex "^[\\d]{6}$|^[\\d]{8}$")"},
                 {"enterprise_pin", std::string("12345678"), ""},
                 {"sternvale_support_id", std::string("123-123456789012345xyz"), ""},
                 {"break_glass", std::string(""), ""},
                 {"manual_reason", std::string("anything\nat all"), ""},
                 {"manual_reason", std::string("\xff\xfe"), ""},
                 {"auto_generated_reason", std::string("gr\xc3\xbc\xc3\x9f"), ""},
                 {"external_reason", std::string("a\0b", 3), ""},
                 {"break_glass", std::string("\xff\0\xfe", 3), ""},
             });
  // Checked by prefix, so the test need not repeat the pattern. The value has two digits before
  // the hyphen, where the passing row has three.
  DataAccessReason wrong;
  Set(wrong, "sternvale_support_id", std::string("12-123456789012345"));
  EXPECT_EQ(DetectFormatViolation(&wrong).Message().rfind(R"(value "12-123456789012345" does not match regex )", 0),
            0u)
      << DetectFormatViolation(&wrong).Message();
}

TEST(ReasonsTest, ConcurrentChecksGetTheSameAnswers) {
  std::vector<reasontest::ReasonKinds> records(4);
  records[0].set_anchored_digits("12a");
  records[1].set_min_one(0);
  records[2].set_anything("x");
  records[3].set_broken_regex("x");
  // These answers are taken on one thread before the others start and serve as the reference for
  // the comparison below.
  std::vector<std::string> alone;
  for (const auto& r : records) alone.push_back(Check(r));
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  // `seen` already has its final size, so the references handed to the threads stay valid. Each
  // thread appends to its own vector and only reads the shared records, so the test needs no lock.
  for (auto& out : seen) {
    threads.emplace_back([&records, &out] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& r : records) out.push_back(Check(r));
      }
    });
  }
  // The threads hold references to `records` and `seen`, so they must finish before the results
  // are read or either vector goes away.
  for (auto& t : threads) t.join();
  for (const auto& out : seen) {
    // 20 rounds over 4 records give 80 answers, appended in record order. Answer i therefore
    // belongs to record i % 4: out[5] is compared with alone[1], the `min_one` answer.
    ASSERT_EQ(out.size(), 80u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], alone[i % alone.size()]);
  }
}

}  // namespace
}  // namespace reasons
