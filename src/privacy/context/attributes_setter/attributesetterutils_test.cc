// Setter types, job-name canonicalisation, owner extraction, the typed hash,
// and the current job's once-only hashes (each in a child process of its own).
#include "privacy/context/attributes_setter/attributesetterutils.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "privacy/context/attributes_setter/core/encoded_setter_type.pb.h"
#include "util/hash/fingerprint2011.h"

namespace attributesetterutils {
namespace {

// fingerprint2011.Hash("abc"), the reference value of the fingerprint.
constexpr uint64_t kFpAbc = 0x004F3187E3175983;

// The suite setup runs once before the first test. A re-executed death-test child goes through it
// again, so the child's checks also run after InitAttributeSetterUtils.
class AttributeSetterUtilsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitAttributeSetterUtils(); }
};

TEST_F(AttributeSetterUtilsTest, SetterTypesAreRegistered) {
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
      "privacy.context.EncodedSetterType");
  // The assertion stops the test on a null descriptor, which the following lines would
  // dereference.
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->file()->name(), "privacy/context/attributes_setter/core/encoded_setter_type.proto");
  EXPECT_EQ(type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(type->value_count(), 21);
  const std::map<int, std::string> given = {
      {0, "ENCODED_SETTER_TYPE_UNKNOWN"},        {1, "ENCODED_SETTER_TYPE_PELLARJOB"},
      {2, "ENCODED_SETTER_TYPE_PONTREL"},        {3, "ENCODED_SETTER_TYPE_PROD"},
      {7, "ENCODED_SETTER_TYPE_ACCOUNT_LINKING"}, {10, "ENCODED_SETTER_TYPE_SQL_PIPELINE"},
      {13, "ENCODED_SETTER_TYPE_CLOUD_PROJECT"}, {19, "ENCODED_SETTER_TYPE_EXPERIMENTAL"},
      {127, "ENCODED_SETTER_TYPE_OTHER"},
  };
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    // The 21 values are numbered 0 to 19 without a gap, and the one at index 20 jumps to 127, the
    // largest number that fits the seven type bits of the hash.
    EXPECT_EQ(value->number(), i < 20 ? i : 127);
    const auto name = given.find(value->number());
    if (name != given.end()) {
      EXPECT_EQ(value->name(), name->second);
    } else {
      // Numbers absent from the map are checked for their prefix alone, so a renamed value outside
      // the map still passes if it keeps that prefix.
      EXPECT_TRUE(value->name().starts_with("ENCODED_SETTER_TYPE_")) << value->name();
    }
  }
}

// The name is split at '-', '_' and '.', and each segment is judged alone. An all-hex segment with
// a digit in its first two places is masked whole, so "7" and the 20 characters starting "a1"
// vanish. Otherwise a hex tail of at least 4 is masked, up to 16 characters: "shard0042" loses
// "d0042" because 'd' is a hex digit, "abc" is too short, and the 20 characters starting "ab" keep
// their first four. Capitals do not count as hex.
TEST_F(AttributeSetterUtilsTest, NormalizeSetterJobname) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"my-job", "my-job"},
      {"frontend-1a2b", "frontend-%%%%"},
      {"worker_7", "worker_%"},
      {"batch.abc", "batch.abc"},
      {"shard0042", "shar%%%%%"},
      {"ABCD1234", "ABCD%%%%"},
      {"0123456789abcdef0123", std::string(20, '%')},
      {"abcdef0123456789abcd", "abcd" + std::string(16, '%')},
      {"a1cdef0123456789abcd", std::string(20, '%')},
      {"-a--1234-", "-a--%%%%-"},
      {"x\xc3\xa9", "x\xc3\xa9"},
      {"x\xc3\xa9" "1234", "x\xc3\xa9%%%%"},
      {"", ""},
      {"...", "..."},
  };
  for (const auto& row : rows) {
    const std::string got = NormalizeSetterJobname(row.in);
    EXPECT_EQ(got, row.want) << row.in;
    // Masking replaces byte for byte, so the length must survive even in names with multi-byte
    // characters.
    EXPECT_EQ(got.size(), row.in.size()) << row.in;
  }
}

// The rows cover the three owner rules and their failures: a single ':' that belongs to "://",
// nothing after the prefix, and type 13, which has no rule even though a token is present.
TEST_F(AttributeSetterUtilsTest, OwnerFromIdentifier) {
  const std::string preview(internal::kFeaturePreviewPrefix);
  const struct {
    std::string guri;
    int32_t type;
    std::string want;
  } rows[] = {
      {"pellarjob://alice:my-job-%%%%:*", 1, "alice"},
      {"sql_pipeline://a:b:c", 10, "b"},
      {"prod://x:y", 3, "y"},
      {"prod://xy", 3, "invalid-owner"},
      {"sql_pipeline://a", 10, "invalid-owner"},
      {"prod://", 3, "invalid-owner"},
      {preview + "o1:rest", 6, "o1"},
      {"cloud_project://p:q", 13, "invalid-owner"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(internal::extractOwnerFromGuri(row.guri, row.type), row.want) << row.guri << " type " << row.type;
  }
}

// Rebuilds the layout with a literal 52 instead of setterTypeShift, so a changed shift makes the
// rows fail. The masks are shared with the code under test, so the literal rows have to catch a
// changed mask.
uint64_t withOwner(std::string_view guri, std::string_view owner, uint64_t type) {
  return (fingerprint2011::Hash(owner) & ownerMask) | (fingerprint2011::Hash(guri) & guriMask) | type << 52;
}

uint64_t withoutOwner(std::string_view guri, uint64_t type) {
  return (fingerprint2011::Hash(guri) & guriOnlyMask) | type << 52 | noOwnerEncodedMask;
}

TEST_F(AttributeSetterUtilsTest, TypedHash) {
  // The helpers use the same fingerprint as the code under test and would not notice if it
  // changed; this fixed value does.
  EXPECT_EQ(fingerprint2011::Hash("abc"), kFpAbc);
  EXPECT_EQ(Hash("abc"), 0xE3175983u);

  const std::string preview = std::string(internal::kFeaturePreviewPrefix) + "o1:rest";
  const std::string linking = std::string(internal::kAccountLinkingPrefix) + "o2:rest";
  // Matches neither sub-kind prefix, so it stays type 19, and "o3" is not taken as an owner.
  const std::string experimental = "experimental://other_client_xyz:o3";
  const struct {
    std::string name, owner;
    int32_t type;
    uint64_t want;
  } rows[] = {
      {"abc", "", 2, 0x082F3187E3175983},
      {"abc", "abc", 2, 0x002F3187E3175983},
      {"abc", "", 127, 0x0FFF3187E3175983},
      {"", "o", 1, invalidHash},
      {"", "", 0, invalidHash},
      {"abc", "", 0, invalidHash},
      {"abc", "", 20, invalidHash},
      {"abc", "", -1, invalidHash},
      {"abc", "", 128, invalidHash},
      {"abc", "", 126, invalidHash},
      {"nosuch://x:y", "", 0, withoutOwner("nosuch://x:y", 127)},
      {"nosuch://x:y", "me", 0, withOwner("nosuch://x:y", "me", 127)},
      {"pellarjob://alice:j:*", "", 0, withOwner("pellarjob://alice:j:*", "alice", 1)},
      {"pellarjob://alice:j:*", "", 1, withOwner("pellarjob://alice:j:*", "alice", 1)},
      {"pellarjob://alice:j:*", "alice", 1, withOwner("pellarjob://alice:j:*", "alice", 1)},
      {"prod://xy", "", 3, withOwner("prod://xy", "invalid-owner", 3)},
      {"cloud_project://p", "", 0, withoutOwner("cloud_project://p", 13)},
      {"abc", "me", 13, withOwner("abc", "me", 13)},
      {preview, "", 0, withOwner(preview, "o1", 6)},
      {linking, "", 0, withOwner(linking, "o2", 7)},
      {linking, "", 19, withOwner(linking, "o2", 7)},
      {experimental, "", 0, withoutOwner(experimental, 19)},
      {experimental, "me", 0, withOwner(experimental, "me", 19)},
  };
  // The rejected types 20, 126, 128 and -1 sit just outside the accepted ranges. The
  // account-linking identifier must hash alike for types 0 and 19, as both resolve to 7.
  for (const auto& row : rows) {
    EXPECT_EQ(HashAttributeSetterTyped(row.name, row.owner, row.type), row.want)
        << std::hex << row.name << " / " << row.owner << " / " << std::dec << row.type;
  }
  // Ties the helper to a literal, so the rows that rely on it are not merely compared with
  // themselves.
  EXPECT_EQ(withOwner("abc", "abc", 2), 0x002F3187E3175983u);
}

// Expectations that fail inside a death-test child do not reach the parent, so the checks count
// here and expectInChild turns the count into an exit code. It is a plain int: touch it from one
// thread at a time.
int failures = 0;

void setEnv(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

template <typename A, typename B>
void want(const A& got, const B& expected, const char* what) {
  if (got == expected) return;
  ++failures;
  std::fprintf(stderr, "%s: unexpected value\n", what);
}

void wantError(const core::Error& err, const char* text, const char* what) {
  // A missing error counts as a failure too; the text is compared once an error is known to exist.
  if (err && err.Message() == text) return;
  ++failures;
  std::fprintf(stderr, "%s: got %s\n", what, err ? err.Message().c_str() : "no error");
}

void notUnderPellarlet() {
  // The first round fills both cells with the error, then sets a valid environment. The second
  // round would succeed if anything were computed again, so getting the same error shows that
  // failures are kept as well.
  for (int round = 0; round < 2; ++round) {
    const auto v1 = CurrentJobGuriHashed();
    const auto v2 = CurrentJobGuriHashedV2();
    want(v1.hash, 0u, "v1 hash");
    want(v2.hash, uint64_t{0}, "v2 hash");
    wantError(v1.error, "not running under pellarlet", "v1");
    wantError(v2.error, "not running under pellarlet", "v2");
    // A later change of the environment changes nothing.
    setEnv("PELLAR_TASK_HANDLE", "3.frontend-1a2b.alice.12345");
    setEnv("PELLAR_PHYSICAL_CELL", "xy");
  }
}

void underPellarlet() {
  const auto plain = ComputeGuri(false);
  const auto normalized = ComputeGuri(true);
  want(plain.ok() ? *plain : "", std::string("pellarjob://alice:frontend-1a2b:xy"), "plain");
  // "1a2b" is all hex and starts with a digit, so it is masked whole, and '*' stands where the
  // plain form has the cell.
  want(normalized.ok() ? *normalized : "", std::string("pellarjob://alice:frontend-%%%%:*"), "normalized");
  const auto v1 = CurrentJobGuriHashed();
  const auto v2 = CurrentJobGuriHashedV2();
  want(static_cast<bool>(v1.error), false, "v1 error");
  want(static_cast<bool>(v2.error), false, "v2 error");
  want(v1.hash, Hash("pellarjob://alice:frontend-1a2b:xy"), "v1 hash");
  want(v2.hash, HashAttributeSetterTyped("pellarjob://alice:frontend-%%%%:*", "alice", 1), "v2 hash");
  // Zero is the hash that accompanies an error; type 1 sets bit 52, so a real v2 hash cannot be
  // zero.
  want(v2.hash != 0, true, "v2 not zero");
}

void withoutCell() {
  const auto v1 = CurrentJobGuriHashed();
  const auto v2 = CurrentJobGuriHashedV2();
  wantError(v1.error, "failed to construct guri", "v1");
  want(v1.hash, 0u, "v1 hash");
  // The normalised identifier has '*' for the cell and never reads it, so v2 succeeds in the same
  // process where v1 has failed.
  want(static_cast<bool>(v2.error), false, "v2 error");
  want(v2.hash, HashAttributeSetterTyped("pellarjob://alice:frontend-%%%%:*", "alice", 1), "v2 hash");
}

void badHandle() {
  // The handle is not empty and the cell is set, so the expected error must come from an empty
  // user or job.
  wantError(CurrentJobGuriHashed().error, "failed to construct guri", "v1");
  wantError(CurrentJobGuriHashedV2().error, "failed to construct guri", "v2");
}

void eightThreads() {
  // Both vectors get their full size before the threads start, so each thread writes its own
  // element and nothing is reallocated or locked.
  std::vector<HashResult<uint32_t>> v1(8);
  std::vector<HashResult<uint64_t>> v2(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      v1[i] = CurrentJobGuriHashed();
      v2[i] = CurrentJobGuriHashedV2();
    });
  }
  // Joining first makes the writes visible here and keeps the failure counter on one thread.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 8; ++i) {
    want(v1[i].hash, v1[0].hash, "v1 same");
    want(v2[i].hash, v2[0].hash, "v2 same");
    want(static_cast<bool>(v1[i].error), false, "v1 error");
  }
  // Equal results alone could all be wrong together, so one is compared with the expected hash.
  want(v1[0].hash, Hash("pellarjob://alice:frontend-1a2b:xy"), "v1 hash");
}

// Runs `check` in a child process whose environment holds the given
// variables (nullptr unsets), so the once-only cells start empty; the child
// exits 0 when every check held.
void expectInChild(const char* handle, const char* cell, void (*check)()) {
  // The environment is changed inside the child's statement, so the parent and the later cases
  // keep theirs. The empty pattern accepts any stderr output, which leaves the exit code to
  // decide.
  EXPECT_EXIT(
      {
        setEnv("PELLAR_TASK_HANDLE", handle);
        setEnv("PELLAR_PHYSICAL_CELL", cell);
        check();
        std::exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << (handle == nullptr ? "(unset)" : handle);
}

TEST_F(AttributeSetterUtilsTest, CurrentJobHashesAreComputedOnce) {
  // Must precede the first expectInChild: this style runs the binary afresh for each child,
  // whereas a forked child would inherit whatever the parent's once-only cells already held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expectInChild(nullptr, nullptr, notUnderPellarlet);
  // An empty handle must give the same error as an unset one.
  expectInChild("", nullptr, notUnderPellarlet);
  expectInChild("3.frontend-1a2b.alice.12345", "xy", underPellarlet);
  expectInChild("3.frontend-1a2b.alice.12345", "", withoutCell);
  expectInChild("not a handle", "xy", badHandle);
  expectInChild("3.frontend-1a2b.alice.12345", "xy", eightThreads);
}

}  // namespace
}  // namespace attributesetterutils
