// The identity-minting schemas: the universe's implicit presence and open
// platform enum, and every platform option read through the descriptor.
#include <gtest/gtest.h>

#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "identity/tovrin/proto/platform_options.pb.h"
#include "identity/tovrin/proto/tovrin_schemas.h"
#include "identity/tovrin/proto/universe.pb.h"
#include "net/proto2/option_numbers.h"
#include "security/credentials/proto/wire_testing.h"

namespace tovrin {
namespace {

namespace wt = security::wire_testing;
namespace o = options;

// Checks the options file by position: the rows of kOptions must follow the order in which the
// extensions are declared, because row i is compared with extension(i). A new option needs a row
// in the matching place and a new count.
TEST(TovrinSchemaTest, RegisteredWithTheTenOptions) {
  InitUniverseSchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* options_file = pool->FindFileByName("identity/tovrin/proto/platform_options.proto");
  ASSERT_NE(options_file, nullptr);
  const struct {
    const char* name;
    int number;
  } kOptions[] = {
      {"payload_proto_name", proto2::option_numbers::kTovrinPayloadProtoName},
      {"loggable_payload_proto_name", proto2::option_numbers::kTovrinLoggablePayloadProtoName},
      {"keystore_config_id", proto2::option_numbers::kTovrinKeystoreConfigId},
      {"is_linked_platform", proto2::option_numbers::kTovrinIsLinkedPlatform},
      {"primary_platforms", proto2::option_numbers::kTovrinPrimaryPlatforms},
      {"unsigned_payload_proto_name", proto2::option_numbers::kTovrinUnsignedPayloadProtoName},
      {"loggable_unsigned_payload_proto_name", proto2::option_numbers::kTovrinLoggableUnsignedPayloadProtoName},
      {"max_lifetime_seconds", proto2::option_numbers::kTovrinMaxLifetimeSeconds},
      {"max_extended_lifetime_seconds", proto2::option_numbers::kTovrinMaxExtendedLifetimeSeconds},
      {"max_overall_lifetime_seconds", proto2::option_numbers::kTovrinMaxOverallLifetimeSeconds},
  };
  // Fatal on a mismatch, since the loop below indexes ten extensions and ten rows without another
  // bounds check.
  ASSERT_EQ(options_file->extension_count(), 10);
  for (int i = 0; i < 10; ++i) {
    const auto* ext = options_file->extension(i);
    EXPECT_EQ(ext->full_name(), std::string("tovrin.options.") + kOptions[i].name);
    EXPECT_EQ(ext->number(), kOptions[i].number) << ext->name();
    EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.EnumValueOptions");
  }
  // Index 4 is primary_platforms, as the loop above has just established by name.
  EXPECT_TRUE(options_file->extension(4)->is_repeated());
  EXPECT_TRUE(options_file->extension(4)->is_packed());
  // Comparing addresses shows that the pool holds the very descriptor the generated class uses,
  // not merely one of the same name.
  EXPECT_EQ(pool->FindMessageTypeByName("tovrin.TovrinUniverse"), TovrinUniverse::descriptor());
  EXPECT_NE(pool->FindEnumTypeByName("tovrin.TovrinUniverse.TovrinDataRealm"), nullptr);
  EXPECT_EQ(pool->FindEnumTypeByName("tovrin.TovrinPlatform"), TovrinPlatform_descriptor());
}

TEST(TovrinSchemaTest, UniverseHasImplicitPresenceAndAnOpenPlatform) {
  TovrinUniverse zero;
  zero.set_platform(PLATFORM_UNSPECIFIED);
  zero.set_data_realm(TovrinUniverse::DATA_REALM_UNSPECIFIED);
  // With implicit presence, setting a field to its zero value is the same as leaving it unset, so
  // nothing is written.
  EXPECT_EQ(wt::Encode(zero), "");
  TovrinUniverse prod;
  prod.set_platform(static_cast<TovrinPlatform>(2));
  prod.set_data_realm(TovrinUniverse::PROD);
  // 08 is field 1 as a varint with platform 2, and 10 is field 2 as a varint with PROD, which is
  // 1.
  EXPECT_EQ(wt::Encode(prod), "08 02 10 01");

  TovrinUniverse unknown;
  ASSERT_TRUE(unknown.ParseFromString(wt::Bytes("08 2A")));
  // 2A is 42, a number that no platform has. An open enum stores it in the field itself rather
  // than among the unknown fields, so it is read and written back, and text format prints the
  // number for want of a name.
  EXPECT_EQ(static_cast<int>(unknown.platform()), 42);
  EXPECT_EQ(wt::Encode(unknown), "08 2A");
  std::string text;
  google::protobuf::TextFormat::PrintToString(unknown, &text);
  EXPECT_EQ(text, "platform: 42\n");
}

TEST(TovrinSchemaTest, EveryPlatformOptionThroughTheDescriptor) {
  // kUnsignedOnly marks a platform that names an unsigned payload but no loggable counterpart;
  // kBoth has the two names.
  enum Unsigned { kNone, kBoth, kUnsignedOnly };
  struct Case {
    int value;
    Unsigned unsigned_names;
    std::optional<int> keystore;
    std::vector<int> primaries;  // set: linked
    std::optional<int> lifetime, extended, overall;
  };
  // One row per platform, where an empty optional means that the option must be absent, not zero.
  // For example, row 1 expects keystore 74713, a lifetime of 900 seconds and an extended one of
  // 1209600 seconds (14 days), with no overall limit. Row 4 is linked, with primaries 1 and 5.
  const Case kCases[] = {
      {0, kNone, {}, {}, {}, {}, {}},
      {1, kBoth, 74713, {}, 900, 1209600, {}},
      {2, kNone, {}, {}, {}, 1209600, {}},
      {3, kNone, 74776, {}, {}, {}, {}},
      {4, kNone, {}, {1, 5}, {}, {}, {}},
      {5, kBoth, {}, {}, 7200, {}, {}},
      {6, kNone, {}, {}, {}, {}, {}},
      {7, kNone, 76141, {}, {}, {}, 3456000},
      {8, kUnsignedOnly, {}, {}, 2592000, {}, 2592000},
      {9, kNone, {}, {8}, 2592000, {}, 2592000},
      {10, kNone, {}, {}, 2592000, {}, 2592000},
  };
  const auto* platforms = TovrinPlatform_descriptor();
  // The eleven rows have distinct numbers and each must be found below, so this count ensures that
  // no platform goes unchecked. Adding a platform needs both a new row and a new count.
  ASSERT_EQ(platforms->value_count(), 11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto* value = platforms->FindValueByNumber(c.value);
    ASSERT_NE(value, nullptr);
    const google::protobuf::EnumValueOptions& opts = value->options();
    const bool payloads = c.value != 0;
    EXPECT_EQ(opts.HasExtension(o::payload_proto_name), payloads);
    EXPECT_EQ(opts.HasExtension(o::loggable_payload_proto_name), payloads);
    if (payloads) {
      EXPECT_NE(opts.GetExtension(o::payload_proto_name), "");
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(opts.GetExtension(o::loggable_payload_proto_name).rfind("tovrin.payloads.Loggable", 0), 0u);
    }
    EXPECT_EQ(opts.HasExtension(o::unsigned_payload_proto_name), c.unsigned_names != kNone);
    EXPECT_EQ(opts.HasExtension(o::loggable_unsigned_payload_proto_name), c.unsigned_names == kBoth);
    EXPECT_EQ(opts.HasExtension(o::keystore_config_id), c.keystore.has_value());
    // Reading an absent option returns the default 0, hence value_or(0). The presence check before
    // it is what tells an absent option from one set to 0.
    EXPECT_EQ(opts.GetExtension(o::keystore_config_id), c.keystore.value_or(0));
    EXPECT_EQ(opts.HasExtension(o::is_linked_platform), !c.primaries.empty());
    EXPECT_EQ(opts.GetExtension(o::is_linked_platform), !c.primaries.empty());
    std::vector<int> primaries;
    // A repeated option is checked by its size and elements; for an unlinked platform the loop
    // does not run and the empty vector matches the row.
    for (int i = 0; i < opts.ExtensionSize(o::primary_platforms); ++i) {
      primaries.push_back(opts.GetExtension(o::primary_platforms, i));
    }
    EXPECT_EQ(primaries, c.primaries);
    EXPECT_EQ(opts.HasExtension(o::max_lifetime_seconds), c.lifetime.has_value());
    EXPECT_EQ(opts.GetExtension(o::max_lifetime_seconds), c.lifetime.value_or(0));
    EXPECT_EQ(opts.HasExtension(o::max_extended_lifetime_seconds), c.extended.has_value());
    EXPECT_EQ(opts.GetExtension(o::max_extended_lifetime_seconds), c.extended.value_or(0));
    EXPECT_EQ(opts.HasExtension(o::max_overall_lifetime_seconds), c.overall.has_value());
    EXPECT_EQ(opts.GetExtension(o::max_overall_lifetime_seconds), c.overall.value_or(0));
  }
  // Value 0 carries no option at all.
  EXPECT_EQ(platforms->FindValueByNumber(0)->options().ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace tovrin
