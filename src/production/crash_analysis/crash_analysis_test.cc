// Crash-time writers (bytes on a pipe, errors, no allocation), the reporter's
// registrations and the crash-report schemas.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <google/protobuf/descriptor.h>

#include "base/flag/flag.h"
#include "net/proto2/option_numbers.h"
#include "production/crash_analysis/field_writer.h"
#include "production/crash_analysis/reporter.h"
#include "production/crash_analysis/proto/augmented_data_wire_format.pb.h"
#include "production/crash_analysis/proto/crash_source.pb.h"
#include "production/crash_analysis/reporting/ipc/field_id.pb.h"
#include "production/crash_analysis/reporting/public/language.pb.h"
#include "production/crash_analysis/sigsafe.h"

// Counts allocations while `counting` is set, to show the crash-time paths
// allocate nothing.
namespace {
// Both atomics are constant-initialised, so operator new may read them even when another file's
// constructors allocate before main. Counting stays off except in one measured stretch, which
// keeps gtest's and protobuf's own allocations out of the total.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// The replacements allocate with malloc, so free is their matching release;
// GCC, seeing a new-expression's pointer reach free once both are inlined in
// an optimised build, warns that the two do not match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// malloc(0) may return null, which would turn a valid zero-size request into bad_alloc, so one
// byte is asked for instead. The library's default new[] calls this operator, so array allocations
// are counted too.
void* operator new(size_t n) {
  if (counting.load()) allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using google::protobuf::DescriptorPool;

// A pipe whose read end gives back what was written.
class Pipe {
 public:
  // Only the read end is non-blocking. The object holds its own write end open, so a blocking read
  // of an empty pipe would wait forever. Writes come first and from the same thread, so the data
  // must fit in the pipe's buffer.
  Pipe() {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int in() const { return fds_[1]; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    // On an empty pipe read returns -1 with EAGAIN, which ends the loop just as end of file would.
    for (ssize_t n; (n = read(fds_[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Builds the expected bytes without the writer's help: ID, low length byte, high length byte,
// data. A length of 1024 gives 00 04. Nothing is cut here, so a caller passes data already cut to
// the limit.
std::string Field(int id, const std::string& data) {
  std::string out = {static_cast<char>(id), static_cast<char>(data.size() & 0xff), static_cast<char>(data.size() >> 8)};
  return out + data;
}

// Fails once with EINTR before writing anything, then writes for real.
std::atomic<int> interrupts{0};
// The counter returns its old value, so only the first call sees 0 and fails. It runs inside the
// counted stretch and must not allocate.
ssize_t InterruptedOnce(int fd, const void* data, size_t n) {
  if (interrupts.fetch_add(1) == 0) {
    errno = EINTR;
    return -1;
  }
  return write(fd, data, n);
}

TEST(CrashWriters, WritesFieldsWithoutAllocating) {
  // Initialisation allocates the reporter and its values, so it has to come before counting
  // starts.
  reporter::InitCrashReport();
  Pipe pipe;
  ipc::FieldWriter w(pipe.in());
  const std::string big(3000, 'x');
  // Results go into a fixed array and are checked after counting ends, because assertions may
  // allocate.
  const sigsafe::Error* errs[6] = {};

  counting = true;
  errs[0] = w.WriteUint64(125, 0);
  errs[1] = w.WriteBytes(125, big.data(), big.size());
  // The returned error is the global object. Its text is still intact at the checks below, because
  // no later call in this test composes another errno error: the EINTR is retried without raising
  // one.
  const sigsafe::WriteResult closed = sigsafe::Write(-1, "abc", 3);
  const sigsafe::RawWriteFn real = sigsafe::ReplaceRawWriteForTest(&InterruptedOnce);
  // Makes three raw calls: the header is interrupted, the header is retried, then the data is
  // written.
  errs[2] = w.WriteBytes(3, "ab", 2);
  sigsafe::ReplaceRawWriteForTest(real);
  // With 0 the callback writes no field, so the expected bytes go straight from "ab" to 5301.
  dma52::SetProductIDForQuillet(0);
  errs[3] = reporter::WriteDefaultOriginProductID(w);
  dma52::SetProductIDForQuillet(5301);
  errs[4] = reporter::WriteDefaultOriginProductID(w);
  // Sign extension turns -1 into 2^64-1, whose 20 digits fill the writer's text buffer exactly.
  dma52::SetProductIDForQuillet(-1);
  errs[5] = reporter::WriteDefaultOriginProductID(w);
  // Back to 0, so that tests run later in this process find the identifier unset.
  dma52::SetProductIDForQuillet(0);
  counting = false;

  EXPECT_EQ(allocations.load(), 0);
  // The streamed text is evaluated only when the check fails, so a null error is not dereferenced.
  for (const sigsafe::Error* e : errs) EXPECT_EQ(e, nullptr) << e->Text();
  EXPECT_EQ(closed.written, 0u);
  ASSERT_NE(closed.err, nullptr);
  // 9 is EBADF, from the write to descriptor -1.
  EXPECT_EQ(closed.err->Text(), "write: errno 9");
  EXPECT_GE(interrupts.load(), 2);
  // The length 4 is given because the literal holds a zero byte that would otherwise end it. The
  // literal is split before "0" because \x000 would be read as one escape. 0x7d is 125.
  const std::string want = std::string("\x7d\x01\x00" "0", 4) + Field(125, big.substr(0, 1024)) + Field(3, "ab") +
                           Field(125, "5301") + Field(125, "18446744073709551615");
  const std::string wire = pipe.Drain();
  EXPECT_EQ(wire, want);
  // The first field takes 4 bytes and the second one's ID sits at offset 4, so its length is at 5
  // and 6: 0x0400, low byte first.
  EXPECT_EQ(wire.substr(4 + 1, 2), std::string("\x00\x04", 2));
}

TEST(CrashWriters, ShortWriteAndLongErrnoPrefix) {
  // Returning 0 with errno 0 is what separates a short write from an errno error. Nothing reaches
  // descriptor 1. A lambda without captures converts to the plain function pointer needed here.
  const sigsafe::RawWriteFn real = sigsafe::ReplaceRawWriteForTest([](int, const void*, size_t) -> ssize_t {
    errno = 0;
    return 0;
  });
  const sigsafe::WriteResult r = sigsafe::Write(1, "abc", 3);
  sigsafe::ReplaceRawWriteForTest(real);
  EXPECT_EQ(r.written, 0u);
  // Compares addresses: the preallocated object itself must come back.
  EXPECT_EQ(r.err, sigsafe::ShortWrite());
  EXPECT_EQ(r.err->Text(), "short write");

  const std::string prefix(5000, 'p');
  // Copied into a string because the next RaiseErrnoError call overwrites the same buffer. The
  // prefix is cut to 2048 - 6 - 11 = 2031 bytes, so the text is 2031 + 6 + 5 = 2042 long.
  const std::string text(sigsafe::RaiseErrnoError(prefix, 12345)->Text());
  EXPECT_LE(text.size(), 2048u);
  EXPECT_TRUE(text.ends_with("pppperrno 12345")) << text.substr(text.size() - 20);
  EXPECT_EQ(sigsafe::RaiseErrnoError("x: ", 0)->Text(), "x: errno 0");
  EXPECT_EQ(sigsafe::EndOfInput()->Text(), "EOF");
  EXPECT_EQ(sigsafe::UnexpectedEnd()->Text(), "unexpected EOF");
}

// The out-of-range error is the global error object, which carries the text of
// the latest errno error: the row runs in a fresh process of its own.
TEST(CrashWritersDeathTest, FieldIdOutOfRangeInAFreshProcess) {
  // The threadsafe style starts the test binary again for the child, so the global error still has
  // its initial text there. A plain fork would inherit whatever earlier tests had composed into
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe pipe;
        ipc::FieldWriter w(pipe.in());
        const sigsafe::Error* err = w.WriteBytes(256, "a", 1);
        const bool ok = err != nullptr && err->Text() == "field ID out of range" && pipe.Drain().empty();
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CrashReport, StaticInitialisation) {
  reporter::InitCrashReport();
  const struct {
    const char* name;
    const char* def;
    const char* usage;
  } kFlags[] = {
      {"remote_coredump_max_coredump_size", "-1",
       "Max number of bytes to send to remote coredump server. If both this  and --userspace_coredumper_limit_mb are "
       "unset, there is no limit."},
      {"userspace_coredumper_limit_mb", "-1",
       "Deprecated: use --remote_coredump_max_coredump_size instead. Ignored if --remote_coredump_max_coredump_size "
       "is set."},
      {"remote_coredump_disable_health_checks", "false",
       "Disable pellarlet health checking for the duration of the remote coredump. NOTE: health checks will be "
       "re-enabled after coredump regardless of initial state."},
  };
  // Default and usage are compared exactly, down to the double space in the first usage text.
  for (const auto& f : kFlags) {
    const flag::Flag* found = flag::Lookup(f.name);
    ASSERT_NE(found, nullptr) << f.name;
    EXPECT_EQ(found->def_value, f.def);
    EXPECT_EQ(found->usage, f.usage);
  }
  const reporter::ReportValues& v = reporter::Values();
  // Each value is checked twice, against a literal and against the schema's name, so renaming an
  // enumerator without changing RenderValues fails here.
  EXPECT_EQ(v.crash_source.View(), "CRASHING");
  EXPECT_EQ(v.crash_source.View(), quillet::collection::CrashSource_Name(quillet::collection::CRASHING));
  EXPECT_EQ(v.language.View(), "C_PLUS_PLUS");
  EXPECT_EQ(v.language.View(), quillet::collection::Language_Name(quillet::collection::C_PLUS_PLUS));
  EXPECT_EQ(v.raw.View(), "RAW");
  EXPECT_EQ(v.raw.View(), quillet::collection::AugmentedDataWireFormat_Name(quillet::collection::RAW));
  EXPECT_EQ(v.recordio.View(), "RECORDIO");
  // Found by its number, 2, so the deprecated enumerator is not named in code.
  EXPECT_EQ(v.recordio.View(), quillet::collection::AugmentedDataWireFormat_descriptor()->FindValueByNumber(2)->name());
  EXPECT_FALSE(v.build_time.View().empty());
  bool registered = false;
  for (size_t i = 0; i < reporter::Global().callback_count(); ++i) {
    registered |= reporter::Global().callback(i) == &reporter::WriteDefaultOriginProductID;
  }
  EXPECT_TRUE(registered);
}

TEST(CrashReport, SchemasInThePool) {
  reporter::InitCrashReport();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const struct {
    const char* file;
    const char* enum_name;
    int values;
  } kFiles[] = {
      {"production/crash_analysis/proto/crash_source.proto", "quillet.collection.CrashSource", 3},
      {"production/crash_analysis/proto/want_augmented_data.proto", "quillet.collection.WantAugmentedData", 3},
      {"production/crash_analysis/proto/augmented_data_wire_format.proto",
       "quillet.collection.AugmentedDataWireFormat", 4},
      {"production/crash_analysis/reporting/ipc/client_version.proto",
       "quillet.collection.metadata.ClientVersion", 3},
      {"production/crash_analysis/reporting/public/language.proto", "quillet.collection.Language", 4},
      {"production/crash_analysis/reporting/ipc/field_id.proto", "crash_analysis.ipc.FieldID", 124},
  };
  for (const auto& f : kFiles) {
    const auto* file = pool->FindFileByName(f.file);
    ASSERT_NE(file, nullptr) << f.file;
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    const auto* e = pool->FindEnumTypeByName(f.enum_name);
    ASSERT_NE(e, nullptr) << f.enum_name;
    // The enum must be declared in this very file; an equal full name found elsewhere in the pool
    // is not enough.
    EXPECT_EQ(e->file(), file);
    EXPECT_EQ(e->value_count(), f.values) << f.enum_name;
  }
  // Protobuf scopes enum values beside their enum, so the full name is package and value without
  // the enum's name.
  EXPECT_EQ(pool->FindEnumValueByName("quillet.collection.metadata.SIGNED_INTEGERS")->number(), 5);
  EXPECT_TRUE(pool->FindEnumValueByName("quillet.collection.RECORDIO")->options().deprecated());

  const auto* ext = pool->FindExtensionByName("crash_analysis.ipc.field_id_options");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), proto2::option_numbers::kFieldIdOptions);
  EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.EnumValueOptions");

  const auto* ids = crash_analysis::ipc::FieldID_descriptor();
  std::string pellarlet;
  // Goes in declaration order, so the expected list fixes the order as well as the members.
  // HasExtension comes first because GetExtension on a value without the option would return a
  // default message.
  for (int i = 0; i < ids->value_count(); ++i) {
    const auto& opts = ids->value(i)->options();
    if (opts.HasExtension(crash_analysis::ipc::field_id_options) &&
        opts.GetExtension(crash_analysis::ipc::field_id_options).crash_source() == quillet::collection::PELLARLET) {
      pellarlet += std::to_string(ids->value(i)->number()) + " ";
    }
  }
  EXPECT_EQ(pellarlet, "65 66 67 68 75 76 77 78 84 100 101 102 103 ");
  for (int unassigned : {70, 82, 93, 104}) EXPECT_EQ(ids->FindValueByNumber(unassigned), nullptr);
  EXPECT_EQ(ids->FindValueByNumber(127)->name(), "CRASH_THREAD_NOTE");
  // The ID the product-identifier callback writes under, which the writer test above spells as
  // 125.
  EXPECT_EQ(ids->FindValueByNumber(125)->name(), "DEFAULT_ORIGIN_PRODUCT_ID");
  EXPECT_TRUE(ids->FindValueByName("ENVELOPE_PORT")->options().deprecated());
}

}  // namespace
