// The guard's digest, answers and cache, the library codes and locations, and
// the logging mode's reports.
#include "net/proto2/protoguard/protoguard.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <vector>

namespace protoguard {
namespace {

// Drives the guard through its replaceable hooks: tests swap PackageHash, FrameSource and
// ReportWriter for a scope and watch what unexportField does with them. Types builds descriptors
// in schema files at chosen directories, because the guard decides by the directory PackagePath
// takes from a type's file. GuardTest builds the allowed set before each test, and LoggingTest
// adds the logging switch and collects report lines on top of it. Hex turns a digest into text so
// expected values can stand as literals.
std::string Hex(const Hash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) {
    // The high half goes first, so 0x6c becomes "6c" and the text follows the digest's byte order.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Message types defined in schema files at chosen paths, one type per call.
class Types {
 public:
  // The counter gives each call a new type and file name, since a pool refuses a second definition
  // of a name. The returned reference belongs to pool_ and lasts only as long as this object.
  const google::protobuf::Descriptor& Make(const std::string& dir) {
    google::protobuf::FileDescriptorProto file;
    const std::string name = "T" + std::to_string(++count_);
    // An empty `dir` gives a name such as "/T3.proto", whose directory part is empty; the root
    // case relies on that.
    file.set_name(dir + "/" + name + ".proto");
    file.set_package("guardtest");
    file.add_message_type()->set_name(name);
    const google::protobuf::FileDescriptor* built = pool_.BuildFile(file);
    EXPECT_NE(built, nullptr);
    return *built->message_type(0);
  }

 private:
  google::protobuf::DescriptorPool pool_;
  int count_ = 0;
};

class GuardTest : public testing::Test {
 protected:
  void SetUp() override { InitProtoguard(); }
  Types types_;
};

TEST(Fnv1a128Test, KnownDigests) {
  const struct {
    std::string text;
    std::string hex;
  } cases[] = {
      {"", "6c62272e07bb014262b821756295c58d"},
      {"a", "d228cb696f1a8caf78912b704e4a8964"},
      {"foobar", "343e1662793c64bf6f0d3597ba446f18"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Fnv1a128(c.text)), c.hex) << c.text;
}

TEST_F(GuardTest, AllowedPackagesKeepFieldsAndTheAnswerIsCachedPerType) {
  for (const AllowEntry& e : Allowlist()) {
    EXPECT_TRUE(allowedByProtoPkg(Fnv1a128(e.package))) << e.package;
    EXPECT_GE(e.library, 1);
    EXPECT_LE(e.library, kLibraryCodes);
  }
  EXPECT_FALSE(allowedByProtoPkg(Fnv1a128("offline/customer_onboard/prendix")));

  int hashes = 0;
  // Installed after SetUp, so the count covers only hashes made for the types queried below.
  auto counting = PackageHash().ScopedReplace([&hashes](std::string_view path) {
    ++hashes;
    return Fnv1a128(path);
  });
  const auto& allowed = types_.Make("perftools/tracing/proto");
  const auto& other = types_.Make("offline/customer_onboard/prendix");
  const auto& root = types_.Make("");
  EXPECT_EQ(PackagePath(allowed), "perftools/tracing/proto");
  EXPECT_EQ(PackagePath(root), "");
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(unexportField(allowed));
    EXPECT_TRUE(unexportField(other));
    EXPECT_TRUE(unexportField(root));
    // Round 0 hashes each of the three types once, and round 1 must answer from the cache. Hidden
    // answers have to be cached as well as allowed ones: if they were not, the second round would
    // end at 5.
    EXPECT_EQ(hashes, 3) << "round " << round;
  }
}

TEST(LibrariesTest, CodesAndShortNames) {
  std::set<std::string_view> names;
  for (int code = 1; code <= kLibraryCodes; ++code) {
    EXPECT_NE(LibraryName(code), "unknown") << code;
    names.insert(LibraryName(code));
  }
  // The set drops duplicates, so a full count proves that no two codes share a name.
  EXPECT_EQ(names.size(), static_cast<size_t>(kLibraryCodes));
  // 0 and 29 sit just outside the valid range at either end.
  for (int code : {0, -1, 29, 1000}) EXPECT_EQ(LibraryName(code), "unknown") << code;
  EXPECT_EQ(LibraryName(2), "print");
  EXPECT_EQ(LibraryName(27), "log");
}

// "base/logz/page.cc" finds nothing because the log library's prefix ends in a slash, while
// "core/format" has none and so matches "core/format.h".
TEST(LibrariesTest, PackageForFileCachesMatchesOnly) {
  const struct {
    std::string file;
    int code;
  } cases[] = {
      {"base/log/log.cc", 27},
      {"base/log/sink.h", 27},
      {"core/format.h", 2},
      {"google/protobuf/generated_message_reflection.cc", 1},
      {"webutil/safehtml/template.cc", 5},  // the narrower location first
      {"webutil/safehtml/escape.cc", 26},
      {"google/protobuf/util/message_differencer.cc", 28},
      {"offline/customer_onboard/prendix/entry.cc", 0},
      {"base/logz/page.cc", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packageForFile(c.file), c.code) << c.file;
    // Checked between two equal lookups: the first call scans the locations, and for a match the
    // second is answered from the cache. A file without a library is scanned again each time.
    EXPECT_EQ(FileCachedForTest(c.file), c.code != 0) << c.file;
    EXPECT_EQ(packageForFile(c.file), c.code) << c.file;
  }
}

// The logging mode with its frames, reports and switch replaced.
class LoggingTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    LogReflectUse().store(true);
  }
  // The switch is shared by the whole process. Left on, it would make later guard tests bypass the
  // per-type cache.
  void TearDown() override { LogReflectUse().store(false); }

  // Declared before writer_, which captures `this` and appends here: members are destroyed in
  // reverse order, so the replacement goes before the vector does.
  std::vector<std::string> reports_;
  core::Replaceable<void(std::string_view)>::Scoped writer_ =
      ReportWriter().ScopedReplace([this](std::string_view text) { reports_.emplace_back(text); });
};

TEST_F(LoggingTest, RepeatedUseIsReportedAtPowersOfTwo) {
  auto frames = FrameSource().ScopedReplace(
      [](int) { return std::vector<Frame>{{"offline/customer_onboard/prendix/setup/run.cc", 12}}; });
  const auto& type = types_.Make("guardtest/repeated");
  for (int use = 1; use <= 8; ++use) EXPECT_TRUE(unexportField(type));
  const std::string line =
      "\nPROTO_DEBUG: {\"guardtest/repeated\", \"offline/customer_onboard/prendix/setup/run.cc:12\", unknown},\n";
  // Uses 1, 2, 4 and 8 are reported and 3, 5, 6 and 7 are not, which makes four equal lines.
  EXPECT_EQ(reports_, std::vector<std::string>(4, line));
  // Another line of the same file is another key.
  auto other = FrameSource().ScopedReplace(
      [](int) { return std::vector<Frame>{{"offline/customer_onboard/prendix/setup/run.cc", 13}}; });
  // The new key starts its own count at 1, itself a power of two, so it is reported at once.
  EXPECT_TRUE(unexportField(type));
  EXPECT_EQ(reports_.size(), 5u);
  // An allowed type is not reported.
  EXPECT_FALSE(unexportField(types_.Make("perftools/tracing/proto")));
  EXPECT_EQ(reports_.size(), 5u);
}

// The caller is the first frame outside the known libraries, and the library is the one nearest to
// it: with reflection called by printing, the report says print. `walks` lists the frame counts
// asked for, which double from 8 while every frame seen is a library's and stop at 256. Without a
// caller the report shows ":0".
TEST_F(LoggingTest, CallerAndLibraryOfTheWalk) {
  const struct {
    const char* name;
    std::vector<Frame> stack;  // innermost first
    std::string report;
    std::vector<int> walks;
  } cases[] = {
      {"reflection called by printing called by ordinary code",
       {{"google/protobuf/generated_message_reflection.cc", 300},
        {"core/format.h", 170},
        {"perftools/tracing/trace/finish.cc", 87},
        {"offline/customer_onboard/prendix/main.cc", 5}},
       "{\"guardtest/walk\", \"perftools/tracing/trace/finish.cc:87\", print},",
       {8}},
      {"ordinary code first", {{"a/b.cc", 1}, {"base/log/log.cc", 2}}, "{\"guardtest/walk\", \"a/b.cc:1\", unknown},", {8}},
      {"a caller beyond the first walk",
       [] {
         // Ten library frames fill the first walk of 8, so only the second, asking for 16, reaches
         // the caller in the eleventh frame.
         std::vector<Frame> s(10, Frame{"base/log/log.cc", 1});
         s.push_back({"a/deep.cc", 40});
         return s;
       }(),
       "{\"guardtest/walk\", \"a/deep.cc:40\", log},",
       {8, 16}},
      {"never leaving the libraries", std::vector<Frame>(300, Frame{"webutil/safehtml/escape.cc", 9}),
       "{\"guardtest/walk\", \":0\", safehtml},", {8, 16, 32, 64, 128, 256}},
      {"a short stack inside the libraries", {{"base/log/log.cc", 3}}, "{\"guardtest/walk\", \":0\", log},", {8}},
  };
  for (const auto& c : cases) {
    std::vector<int> walks;
    auto frames = FrameSource().ScopedReplace([&](int n) {
      walks.push_back(n);
      // Returning fewer frames than asked marks the end of the stack, which is why the one-frame
      // case walks once.
      const size_t take = std::min(c.stack.size(), static_cast<size_t>(n));
      return std::vector<Frame>(c.stack.begin(), c.stack.begin() + static_cast<std::ptrdiff_t>(take));
    });
    reports_.clear();
    EXPECT_TRUE(unexportField(types_.Make("guardtest/walk"))) << c.name;
    EXPECT_EQ(reports_, std::vector<std::string>{"\nPROTO_DEBUG: " + c.report + "\n"}) << c.name;
    EXPECT_EQ(walks, c.walks) << c.name;
  }
}

// The real frame source names this file and the line of the call.
TEST_F(LoggingTest, DefaultFramesNameTheCaller) {
  const auto& type = types_.Make("guardtest/default");
  // The guarded call must stay on the very next line; anything inserted between the two makes the
  // expected number wrong.
  const int call_line = __LINE__ + 1;
  EXPECT_TRUE(unexportField(type));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "\nPROTO_DEBUG: {\"guardtest/default\", \"net/proto2/protoguard/protoguard_test.cc:" +
                             std::to_string(call_line) + "\", unknown},\n");
}

}  // namespace
}  // namespace protoguard
