// Build values, their defaults and texts, and the linker build ID.
#include "base/build/build_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/temp_dir.h"

namespace build {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the build values and the texts made of them, then the note reader. The value tests start
// from a set built with no stamped text, put chosen texts into single fields, install the result
// for the length of a scope and call the public functions, which work from the installed set. That
// set is shared by the whole process, so a scope object puts back what it replaced. The note tests
// write a small ELF image to a temporary file, in some cases with one byte changed, and compare
// the ID or the error that comes back; others read the running executable.
StampedTexts Empty() {
  StampedTexts t{};
  // Value-initialisation leaves null pointers, so each entry is pointed at an empty C string
  // before Normalize gets the record.
  for (const char*& s : t.texts) s = "";
  return t;
}

// Installs a set of values for as long as the object lives. The constructor keeps what
// ReplaceValuesForTest returns and the destructor installs that again. Nested objects unwind
// properly because C++ destroys locals in reverse order of declaration. The object needs a name:
// an unnamed temporary would restore the old values at the end of its own statement.
class ScopedValues {
 public:
  explicit ScopedValues(BuildValues v) : old_(ReplaceValuesForTest(std::move(v))) {}
  ~ScopedValues() { ReplaceValuesForTest(old_); }

 private:
  BuildValues old_;
};

using BV = BuildValues;

// The default values with the given ones in their place.
BuildValues With(std::initializer_list<std::pair<std::string BuildValues::*, const char*>> values) {
  // The chosen texts are assigned after Normalize has run, so they are neither trimmed nor
  // replaced by a default. Fields that are not listed keep their defaults.
  BuildValues v = Normalize(Empty());
  for (const auto& [field, text] : values) v.*field = text;
  return v;
}

TEST(BuildValues, TrimsAndFallsBackToDefaults) {
  StampedTexts t = Empty();
  // The indexes follow the field order of BuildValues, so a field moved there changes them here
  // too.
  t.texts[0] = "  x \n";  // _BUILD_INFO
  t.texts[1] = "   ";     // _BUILD_TOOL: blanks only
  const BuildValues v = Normalize(t);
  EXPECT_EQ(v.build_info, "x");
  EXPECT_EQ(v.build_tool, "unknown");
  EXPECT_EQ(v.build_directory, ".");
  EXPECT_EQ(v.build_timestamp, "0");
  EXPECT_EQ(v.verifiable, "0");
  // These two fields have an empty default, so for them a blank text stays blank instead of
  // becoming a word such as "unknown".
  EXPECT_EQ(v.build_embed_label, "");
  EXPECT_EQ(v.build_baseline_changelist, "");
}

// Each stamped text lands in its own value (trimmed), and each value has its
// own default for an empty text.
TEST(BuildValues, EveryValueHasItsPlaceAndDefault) {
  // Row i describes the field filled from texts[i], so the rows must stay in stamping order. The
  // pointer to member lets one loop read a different field on each pass.
  const struct {
    std::string BuildValues::*value;
    const char* fallback;
  } kValues[25] = {
      {&BuildValues::build_info, "redacted@redacted:."},
      {&BuildValues::build_tool, "unknown"},
      {&BuildValues::build_directory, "."},
      {&BuildValues::build_hostname, "redacted"},
      {&BuildValues::build_embed_label, ""},
      {&BuildValues::build_client, "redacted"},
      {&BuildValues::build_timestamp, "0"},
      {&BuildValues::build_changelist, ""},
      {&BuildValues::build_client_mint_status, "unknown"},
      {&BuildValues::build_depot_path, "redacted"},
      {&BuildValues::build_target, "unknown"},
      {&BuildValues::build_compiler, "unknown"},
      {&BuildValues::build_id, "unknown"},
      {&BuildValues::build_pgo_profile, "unknown"},
      {&BuildValues::build_proto_ofs_overrides, "unknown"},
      {&BuildValues::build_fdo_type, "unknown"},
      {&BuildValues::build_toolchain, "unknown"},
      {&BuildValues::build_experiment, "unknown"},
      {&BuildValues::lomvar_snapshot, "unknown"},
      {&BuildValues::lomvar_user, "unknown"},
      {&BuildValues::lomvar_workspace_id, "unknown"},
      {&BuildValues::lomvar_workspace_name, "unknown"},
      {&BuildValues::source_uri, "unknown"},
      {&BuildValues::verifiable, "0"},
      {&BuildValues::build_baseline_changelist, ""},
  };
  const BuildValues defaults = Normalize(Empty());
  StampedTexts t = Empty();
  std::vector<std::string> texts;
  for (int i = 0; i < 25; ++i) texts.push_back(core::Sprintf(" \tv%d \n", i));
  // The pointers are taken in a second loop, once the vector has stopped growing. A push_back that
  // reallocates moves the strings, and a short string keeps its characters inside the object, so a
  // pointer taken earlier could dangle.
  for (int i = 0; i < 25; ++i) t.texts[i] = texts[i].c_str();
  const BuildValues stamped = Normalize(t);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(defaults.*kValues[i].value, kValues[i].fallback) << i;
    // Text 3, for example, goes in as " \tv3 \n" and must come out as "v3" in the field of row 3.
    // As the 25 texts all differ, two swapped fields would show up here, even where their defaults
    // are the same.
    EXPECT_EQ(stamped.*kValues[i].value, core::Sprintf("v%d", i)) << i;
  }
}

TEST(BuildValues, ClientStatusAndWorkspace) {
  // Only the digits "1" and "0" have a meaning as stamped status. The last row shows that the
  // result word "mint" is not accepted as input.
  const struct {
    const char* mint;
    const char* status;
  } kStatuses[] = {{"1", "mint"}, {"0", "modified"}, {"2", "unknown"}, {"mint", "unknown"}};
  for (const auto& c : kStatuses) {
    // The object lives for one pass of the loop, so each status is installed over the original
    // values and not over the previous case.
    ScopedValues stamped(With({{&BV::build_client_mint_status, c.mint}}));
    EXPECT_EQ(ClientStatus(), c.status) << c.mint;
  }
  // The snapshot is left out on purpose: its default "unknown" is what makes LOMVAR report the
  // error, while the other three fields must still be filled.
  ScopedValues stamped(
      With({{&BV::lomvar_user, "u"}, {&BV::lomvar_workspace_id, "id"}, {&BV::lomvar_workspace_name, "name"}}));
  core::Error err;
  const LOMVARClient client = LOMVAR(&err);
  EXPECT_EQ(err.Message(), "no LOMVAR information available");
  EXPECT_EQ(client.user, "u");
  EXPECT_EQ(client.workspace_id, "id");
  EXPECT_EQ(client.workspace_name, "name");
  EXPECT_EQ(client.snapshot, "unknown");
}

TEST(BuildValues, ClientInfo) {
  // The first case shows an empty changelist printed as 0. A baseline is mentioned only where it
  // differs from the changelist: 12 against 10 prints it, 12 against 12 does not. The workspace
  // part appears once a snapshot is set, and its name "ws" comes from build_client, as
  // lomvar_workspace_name is still "unknown" in that case.
  const struct {
    BuildValues values;
    const char* want;
  } kCases[] = {
      {With({}), "changelist 0 in a unknown client based on redacted"},
      {With({{&BV::build_changelist, "12"},
             {&BV::build_baseline_changelist, "10"},
             {&BV::build_client_mint_status, "1"},
             {&BV::lomvar_snapshot, "77"},
             {&BV::build_client, "ws"}}),
       "changelist 12 with baseline 10 in a mint client based on redacted in Lomvar workspace ws at snapshot 77"},
      {With({{&BV::build_changelist, "12"},
             {&BV::build_baseline_changelist, "12"},
             {&BV::build_client_mint_status, "0"},
             {&BV::build_depot_path, "//depot/root"}}),
       "changelist 12 in a modified client based on //depot/root"},
  };
  for (const auto& c : kCases) {
    ScopedValues stamped(c.values);
    EXPECT_EQ(ClientInfo(), c.want);
  }
}

TEST(BuildValues, TimePSTOfUnstampedBuild) {
  // The default timestamp "0" is midnight UTC on 1 January 1970, which is eight hours earlier by
  // Pacific standard time, hence 16:00 on the day before. The exact texts need the zone data to be
  // installed, or a local zone with the same offsets.
  ScopedValues defaults(Normalize(Empty()));
  EXPECT_EQ(TimePST(), "Dec 31 1969 16:00:00 -0800");
  BuildValues v = Normalize(Empty());
  // This is 02:32:38 UTC on 30 April 2026; seven hours back gives 19:32:38 on the 29th. Together
  // with the winter case it shows that the offset is looked up for the given time and is not
  // fixed.
  v.build_timestamp = "1777516358";  // a summer date: daylight time
  ScopedValues stamped(v);
  EXPECT_EQ(TimePST(), "Apr 29 2026 19:32:38 -0700");
}

// A number that does not fit reads as 0 and is not clamped to the nearest limit:
// 9223372036854775807 is kept, one more gives 0. A leading plus sign is accepted, while trailing
// letters or a sign without digits spoil the whole text.
TEST(BuildValues, NumbersOutsideSigned64BitsReadAsZero) {
  const struct {
    const char* text;
    int64_t want;
  } kCases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+42", 42},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999999999", 0},
      {"12x", 0},
      {"-", 0},
  };
  for (const auto& c : kCases) {
    BuildValues v = Normalize(Empty());
    // The same text goes into both fields, so one table covers both CL and TimeSeconds.
    v.build_changelist = c.text;
    v.build_timestamp = c.text;
    ScopedValues stamped(v);
    EXPECT_EQ(CL(), c.want) << c.text;
    EXPECT_EQ(TimeSeconds(), c.want) << c.text;
  }
}

TEST(BuildValues, SummaryPrefixesEveryLineAndSkipsEmptyLabel) {
  ScopedValues defaults(Normalize(Empty()));
  const std::string s = Summary("x: ");
  // The prefix comes before the line's own indent, which is why "x: " is followed by a second
  // space in front of "at" and "as".
  EXPECT_THAT(s, StartsWith("x: Built on Dec 31 1969 16:00:00 -0800 (0)\nx:  at redacted@redacted:.\nx:  as unknown\n"));
  // With no label, the tool line follows the changelist line directly, with no blank line left
  // between them.
  EXPECT_THAT(s, HasSubstr("\nx:  from changelist 0 in a unknown client based on redacted\nx: Build tool: unknown\n"));
  EXPECT_THAT(s, Not(HasSubstr("Build label")));
  size_t lines = 0;
  // Each line ends in a newline, so counting newlines counts lines: 11 here, and 12 once a label
  // is present.
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 11u);
  BuildValues v = Normalize(Empty());
  v.build_embed_label = "rel_1";
  ScopedValues labelled(v);
  EXPECT_THAT(Summary(""), HasSubstr("\nBuild label: rel_1\n"));
}

// Every line of the summary names its own value.
TEST(BuildValues, SummaryLinesInOrder) {
  // Nearly every field gets a text of its own, so a line that took its value from the wrong field
  // would not match. The target is expected twice, after "as" and after "Build target". Changelist
  // and baseline are both 5, which keeps the baseline out of the text.
  ScopedValues stamped(With({{&BV::build_timestamp, "1777516358"},
                             {&BV::build_info, "me@host:/ws"},
                             {&BV::build_target, "//prendix:main"},
                             {&BV::build_changelist, "5"},
                             {&BV::build_baseline_changelist, "5"},
                             {&BV::build_embed_label, "rel_1"},
                             {&BV::build_tool, "tool 1"},
                             {&BV::build_id, "id-1"},
                             {&BV::build_experiment, "exp=1"},
                             {&BV::build_pgo_profile, "pgo.prof"},
                             {&BV::build_proto_ofs_overrides, "ofs"}}));
  EXPECT_EQ(Summary("> "), "> Built on Apr 29 2026 19:32:38 -0700 (1777516358)\n"
                           ">  at me@host:/ws\n"
                           ">  as //prendix:main\n"
                           ">  with gcc " + CompilerVersion() + " for linux/amd64\n"
                           ">  from changelist 5 in a unknown client based on redacted\n"
                           "> Build label: rel_1\n"
                           "> Build tool: tool 1\n"
                           "> Build target: //prendix:main\n"
                           "> Build id: id-1\n"
                           "> Build compiler experiments: exp=1\n"
                           "> Built with PGO profile: pgo.prof\n"
                           "> Built with protobuf OFS overrides: ofs\n");
}

// A stripped executable made by the assembler and linker from three notes:
// the GNU ABI tag (type 1), a type-3 note of another owner ("XYZ"), then the
// GNU build ID 0123456789abcdeffedcba9876543210a5c3e1f0, in two note sections.
constexpr unsigned char kElfWithNotes[] = {
    0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x3e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x38, 0x00, 0x02, 0x00, 0x40, 0x00, 0x04, 0x00, 0x03, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
    0xb0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xb0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x47, 0x4e, 0x55, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x58, 0x59, 0x5a, 0x00,
    0x04, 0x03, 0x02, 0x01, 0x04, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    0x47, 0x4e, 0x55, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
    0x76, 0x54, 0x32, 0x10, 0xa5, 0xc3, 0xe1, 0xf0, 0x00, 0x2e, 0x73, 0x68, 0x73, 0x74, 0x72, 0x74,
    0x61, 0x62, 0x00, 0x2e, 0x6e, 0x6f, 0x74, 0x65, 0x2e, 0x41, 0x42, 0x49, 0x2d, 0x74, 0x61, 0x67,
    0x00, 0x2e, 0x6e, 0x6f, 0x74, 0x65, 0x2e, 0x76, 0x65, 0x6e, 0x64, 0x6f, 0x72, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0b, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xb0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x19, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xd0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The reader has to pass section 1, which holds no build ID, and then the "XYZ" note, which has
// the same type and name length as the wanted one and differs only in the name's bytes.
TEST(LinkerBuildID, ReadsTheGnuNoteAmongOthers) {
  const core::TempDir dir("build_id");
  const std::string path = dir.File("notes.elf");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before BuildIDOf opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kElfWithNotes), sizeof kElfWithNotes);
  auto id = BuildIDOf(path);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, (std::vector<uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                                       0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xa5, 0xc3, 0xe1, 0xf0}));
}

// Malformed notes are errors naming the section; no build-ID note is no
// bytes and no error; note sizes count in whole 4-byte words. Offsets are into kElfWithNotes: section 1 holds the
// 32-byte ABI tag, section 2 (56 bytes) the "XYZ" note and then the GNU note.
TEST(LinkerBuildID, MalformedOrMissingNotes) {
  // The first offset is the low byte of section 1's size in the section header table; the others
  // are low bytes of note header words. The file is little-endian and the upper bytes are zero, so
  // changing one byte sets the whole number. With 0x18 the GNU note claims 12 + 4 + 24 = 40 bytes
  // where 36 remain; with 0x24 section 1 has 36 bytes, 4 more than its tag.
  constexpr size_t kSection1Size = 0x190, kXyzDescSize = 0xd4, kGnuDescSize = 0xe8, kGnuType = 0xec;
  const struct {
    const char* name;
    size_t offset;
    unsigned char byte;
    const char* error;  // "" for no error
    size_t id_size;     // without error
  } kCases[] = {
      {"descriptor beyond the section", kGnuDescSize, 0x18,
       "note section 2 too short for header (36 < 12 + align(4,4) + align(24,4))", 0},
      {"bytes left after the ABI tag", kSection1Size, 0x24, "note section 1 too short (4<12)", 0},
      {"no build-ID type", kGnuType, 0x04, "", 0},
      // 3 descriptor bytes still take 4: the GNU note follows as before.
      {"unaligned descriptor of another note", kXyzDescSize, 0x03, "", 20},
  };
  const core::TempDir dir("build_id_bad");
  for (const auto& c : kCases) {
    // Each case patches a fresh copy, so changes do not add up.
    std::vector<unsigned char> elf(std::begin(kElfWithNotes), std::end(kElfWithNotes));
    elf[c.offset] = c.byte;
    const std::string path = dir.File(std::string(c.name) + ".elf");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
    auto id = BuildIDOf(path);
    // This tests the first character: an empty text means that the case expects success.
    if (*c.error) {
      ASSERT_FALSE(id.ok()) << c.name;
      EXPECT_EQ(id.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
      EXPECT_EQ(id->size(), c.id_size) << c.name;
    }
  }
}

// The test executable is linked with a fixed build ID (CMakeLists.txt).
TEST(LinkerBuildID, ReadsTheNoteOfThisExecutableExactly) {
  auto id = LinkerBuildID();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0a gives "0a"; the expected macro text must be in
  // lower case to match.
  for (uint8_t b : *id) hex += core::Sprintf("%02x", b);
  EXPECT_EQ(hex, PRENDIX_TEST_BUILD_ID);
}

TEST(LinkerBuildID, ReadsTheNoteOfThisExecutable) {
  auto id = LinkerBuildID();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // Twenty bytes are 40 hex digits, so a new fixed ID for the test executable must keep that
  // length.
  EXPECT_EQ(id->size(), 20u);
}

TEST(LinkerBuildID, RejectsNonElf) {
  // The process's command line is readable but is no ELF file. Only the failure is checked, not
  // its text, so it does not matter which step refuses the file.
  auto id = BuildIDOf("/proc/self/cmdline");
  EXPECT_FALSE(id.ok());
}

}  // namespace
}  // namespace build
