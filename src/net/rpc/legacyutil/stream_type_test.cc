// The six legacy stream kinds and their names.
#include "net/rpc/legacyutil/stream_type.h"

#include <gtest/gtest.h>

#include "rillettest/legacy.pb.h"

namespace legacyutil {
namespace {

// Pins the numeric values along with the names, because String uses the value as an index:
// renumbering or reordering the enumerators shows up here. The last case casts 6, one past the
// final name, to reach the decimal fallback.
TEST(StreamTypeTest, Names) {
  struct Case {
    StreamType type;
    int value;
    std::string name;
  };
  const Case cases[] = {
      {Modern, 0, "Modern"},
      {Legacy, 1, "Legacy"},
      {ExlegacyEmptyFinal, 2, "ExlegacyEmptyFinal"},
      {ExlegacySameFinal, 3, "ExlegacySameFinal"},
      {ExlegacyDifferentFinal, 4, "ExlegacyDifferentFinal"},
      {InvalidLegacyProto, 5, "InvalidLegacyProto"},
      {static_cast<StreamType>(6), 6, "6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.value);
    EXPECT_EQ(String(c.type), c.name);
  }
}

// Walks the decision order of GetStreamType: absent output, absent result, then the type
// comparisons with and without a stream message. Rows that meet two conditions at once fix which
// one wins; with neither output nor result, for example, the answer is InvalidLegacyProto.
TEST(StreamTypeTest, GetStreamTypeOfEachCombination) {
  const rillettest::LegacyItem item;
  // Pairing it with `item` shows that types are compared by descriptor, not by the address of the
  // prototype.
  const rillettest::LegacyItem otherItem;  // another prototype of the same type
  const rillettest::LegacyResult result;
  const rillettest::EmptyResult empty;
  const rillettest::LegacyContainer container;
  struct Row {
    const char* name;
    const google::protobuf::Message* stream;
    const google::protobuf::Message* result;
    const google::protobuf::Message* output;
    StreamType want;
  };
  // The rows where stream and output share a type differ only in the result: LegacyResult has
  // fields and is refused, EmptyResult has none and gives ExlegacyEmptyFinal.
  const Row kRows[] = {
      {"no output", &item, &result, nullptr, InvalidLegacyProto},
      {"no output, no result", nullptr, nullptr, nullptr, InvalidLegacyProto},
      {"no result", &item, nullptr, &container, Modern},
      {"no result, no stream", nullptr, nullptr, &item, Modern},
      {"stream is the result", &item, &otherItem, &container, ExlegacySameFinal},
      {"stream is the result and the output", &item, &item, &otherItem, ExlegacySameFinal},
      {"stream is the output, result has fields", &item, &result, &otherItem, InvalidLegacyProto},
      {"stream is the output, result is empty", &item, &empty, &item, ExlegacyEmptyFinal},
      {"all different", &item, &result, &container, ExlegacyDifferentFinal},
      {"all different, empty result", &item, &empty, &container, ExlegacyDifferentFinal},
      {"no stream, output is the result", nullptr, &result, &result, ExlegacySameFinal},
      {"no stream, empty result", nullptr, &empty, &container, ExlegacyEmptyFinal},
      {"no stream, otherwise", nullptr, &result, &container, InvalidLegacyProto},
  };
  for (const Row& row : kRows) {
    // The row's name goes into the failure text, since the loop carries on after a mismatch.
    EXPECT_EQ(GetStreamType(row.stream, row.result, row.output), row.want) << row.name;
  }
}

}  // namespace
}  // namespace legacyutil
