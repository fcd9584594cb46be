// The original authority record, its loggable twin and the credential log
// placeholder files as the pool registers them, and their wire forms.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "logs/proto/security/credentials/credential_log_schemas.h"
#include "logs/proto/security/credentials/loggable_original_authority_extension.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/credentials/proto/original_authority_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "third_party/boundary_proxy/proto_compare/annotation.pb.h"

namespace security::credentials {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Checks the original authority record and its loggable counterpart as registered descriptors and
// as exact bytes. Pool() makes two Init calls: the first leads through imports to four of the
// files examined, while the loggable authenticator file is imported by none of those and needs its
// own call. The first test compares files, types and options with a table, using Imports() and
// Count(); the others build messages through the generated classes and compare their serialized
// form. Both records travel as extension 7 of a credentials message, which the last test follows
// down to the bytes.
const DescriptorPool& Pool() {
  InitLoggableOriginalAuthorityLogSchema();
  InitLoggableAuthenticatorLogSchema();
  return *DescriptorPool::generated_pool();
}

std::vector<std::string> Imports(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
  return names;
}

// Message and enum types of `file`, nested ones included.
void Count(const google::protobuf::Descriptor* type, int& messages, int& enums) {
  // Counts the type itself, then recurses into its nested types. Both totals accumulate through
  // the references, so the caller sets the starting values.
  ++messages;
  enums += type->enum_type_count();
  for (int i = 0; i < type->nested_type_count(); ++i) Count(type->nested_type(i), messages, enums);
}

TEST(OriginalAuthoritySchemaTest, FilesTypesAndImports) {
  const struct {
    std::string path;
    std::vector<std::string> imports;
    int messages;
    int enums;
    int extensions;  // declared anywhere in the file
  } files[] = {
      {"security/credentials/proto/original_authority.proto",
       {"google/protobuf/timestamp.proto", "security/credentials/proto/authenticator.proto",
        "security/credentials/proto/end_user_credentials.proto", "security/credentials/proto/principal.proto",
        "third_party/boundary_proxy/proto_compare/annotation.proto"},
       12, 7, 1},
      {"security/credentials/proto/loggable_original_authority.proto",
       {"logs/proto/logs_annotations/logs_annotations.proto",
        "logs/proto/security/credentials/loggable_end_user_credentials.proto",
        "security/credentials/proto/authenticator.proto", "security/credentials/proto/original_authority.proto",
        "storage/datapol/annotations/proto/semantic_annotations.proto",
        "security/credentials/proto/end_user_credentials.proto"},
       6, 0, 1},
      {"logs/proto/security/credentials/loggable_original_authority.proto",
       {"security/credentials/proto/loggable_original_authority.proto",
        "storage/datapol/annotations/proto/semantic_annotations.proto"},
       1, 0, 0},
      {"logs/proto/security/credentials/loggable_authenticator.proto",
       {"security/credentials/proto/authenticator.proto",
        "storage/datapol/annotations/proto/semantic_annotations.proto"},
       1, 0, 0},
      {"logs/proto/security/credentials/loggable_end_user_credentials.proto",
       {"security/credentials/proto/end_user_credentials.proto",
        "security/credentials/proto/iam_request_attributes.proto",
        "storage/datapol/annotations/proto/semantic_annotations.proto"},
       1, 0, 0},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const FileDescriptor* file = Pool().FindFileByName(f.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Imports(file), f.imports);
    // Enums and extensions at file scope are the starting values, since Count() sees only what
    // lies inside a message. The loop then adds extensions declared in top-level messages, which
    // is where both records declare theirs.
    int messages = 0, enums = file->enum_type_count(), extensions = file->extension_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      Count(file->message_type(i), messages, enums);
      extensions += file->message_type(i)->extension_count();
    }
    EXPECT_EQ(messages, f.messages);
    EXPECT_EQ(enums, f.enums);
    EXPECT_EQ(extensions, f.extensions);
    // The prefix exempts original_authority.proto alone; that file does not import the annotations
    // that define this option. The loggable file in the same directory does not match and is
    // checked.
    if (!f.path.starts_with("security/credentials/proto/original")) {
      EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
    }
  }
  // The extension is declared inside the message, so its full name includes OriginalAuthority.
  const auto* ext = Pool().FindExtensionByName("security.credentials.OriginalAuthority.end_user_creds_original_authority");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 7);
  EXPECT_EQ(ext->containing_type(), EndUserCredentialsProto::descriptor());
  EXPECT_TRUE(ext->options().GetExtension(proto_compare::redaction).omit_entirely());
  const auto* loggable_ext =
      Pool().FindExtensionByName("security.credentials.LoggableOriginalAuthority.loggable_end_user_creds_original_authority");
  ASSERT_NE(loggable_ext, nullptr);
  EXPECT_EQ(loggable_ext->containing_type(), LoggableEndUserCredentialsProto::descriptor());

  const FileDescriptor* loggable = LoggableOriginalAuthority::descriptor()->file();
  EXPECT_TRUE(loggable->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_TRUE(LoggableOriginalAuthority::descriptor()->FindFieldByName("end_user_creds")->options().deprecated());
  const auto* pellar = LoggableOriginalAuthority::PellarInfo::descriptor();
  const auto& user = pellar->FindFieldByName("pellar_user")->options();
  const auto& job = pellar->FindFieldByName("pellar_job")->options();
  EXPECT_EQ(user.GetExtension(datapol::semantic_type), datapol::ST_USERNAME);
  EXPECT_EQ(job.GetExtension(datapol::semantic_type), datapol::ST_NOT_REQUIRED);
  EXPECT_TRUE(user.GetExtension(datapol::qualifier).is_velmor());
  EXPECT_TRUE(job.GetExtension(datapol::qualifier).is_velmor());

  std::vector<int> order;
  for (int i = 0; i < OriginalAuthority::descriptor()->field_count(); ++i) {
    // field(i) follows declaration order, in which number 3 comes after 5. Serialization goes by
    // number instead, so this order does not show in the bytes.
    order.push_back(OriginalAuthority::descriptor()->field(i)->number());
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(OriginalAuthoritySchemaTest, WireForms) {
  OriginalAuthority record;
  EXPECT_EQ(record.SerializeAsString(), "");
  record.mutable_system_operation();
  // 0A is field 1 with a length, 00 an empty message: setting the submessage is recorded even with
  // nothing in it. The explicit length 2 is needed because a plain literal would end at the zero
  // byte.
  EXPECT_EQ(record.SerializeAsString(), std::string("\x0a\x00", 2));
  OriginalAuthority back;
  ASSERT_TRUE(back.ParseFromString(std::string("\x0a\x00", 2)));
  EXPECT_TRUE(back.has_system_operation());

  OriginalAuthority entries;
  entries.add_iam_authority_info("x");
  entries.mutable_pellar_info();
  // Field 3 holds "x" and field 6 is an empty message. The x after \x01 is the letter itself, as
  // it is not a hex digit and so ends the escape.
  EXPECT_EQ(entries.SerializeAsString(), std::string("\x1a\x01x\x32\x00", 5));

  OriginalAuthority::TruncationMetadata::TruncationDiff diff;
  diff.add_authenticators_truncated(static_cast<AuthenticatorProto::AuthenticatorType>(1));
  diff.add_authenticators_truncated(static_cast<AuthenticatorProto::AuthenticatorType>(5));
  // Packed form: 22 is field 4 with a length, 02 the length in bytes, then the values 1 and 5.
  EXPECT_EQ(diff.SerializeAsString(), "\x22\x02\x01\x05");
  OriginalAuthority::TruncationMetadata::TruncationDiff unpacked;
  // The same values unpacked, with tag 20 (field 4 as a varint) before each. Parsers accept both
  // forms, and writing it back yields the packed one.
  ASSERT_TRUE(unpacked.ParseFromString("\x20\x01\x20\x05"));
  EXPECT_EQ(unpacked.SerializeAsString(), diff.SerializeAsString());

  OriginalAuthority forwarded;
  auto* metadata = forwarded.mutable_forwarding_metadata();
  metadata->set_creation_function(OriginalAuthority::FROM_MISSING_CONTEXT);
  metadata->set_forwarding_function(OriginalAuthority::TO_SELF_RPCAUTHORITY);
  metadata->set_language(OriginalAuthority::GO);
  metadata->set_auto_forwarded(true);
  // 52 is field 10 with a length and 08 its size: four fields, each a one-byte tag and a one-byte
  // value. The closing 20 01 is the bool.
  EXPECT_EQ(forwarded.SerializeAsString(), "\x52\x08\x08\x05\x10\x02\x18\x03\x20\x01");

  OriginalAuthority opaque;
  // These bytes are not valid UTF-8, yet they have to come back unchanged.
  opaque.add_iam_authority_info("\xff\xff\xff");
  OriginalAuthority round;
  ASSERT_TRUE(round.ParseFromString(opaque.SerializeAsString()));
  EXPECT_EQ(round.iam_authority_info(0), "\xff\xff\xff");
}

TEST(OriginalAuthoritySchemaTest, Extensions) {
  Pool();
  EndUserCredentialsProto creds;
  creds.MutableExtension(OriginalAuthority::end_user_creds_original_authority)->mutable_system_operation();
  // 3A is 7 * 8 + 2, the tag of extension 7. The two bytes it holds are the record with an empty
  // system_operation, as in the wire test.
  const std::string euc = std::string("\x3a\x02\x0a\x00", 4);
  EXPECT_EQ(creds.SerializeAsString(), euc);

  proto2::bridge::MessageSet set;
  *set.MutableExtension(EndUserCredentialsProto::message_set_extension) = creds;
  // A message set wraps each entry in a group: 0B opens it, 10 introduces the type id (E4 D3 C0
  // 08, or 17836516), 1A 04 the four payload bytes from above, and 0C closes it.
  const std::string bytes = std::string("\x0b\x10\xe4\xd3\xc0\x08\x1a\x04\x3a\x02\x0a\x00\x0c", 13);
  EXPECT_EQ(set.SerializeAsString(), bytes);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // Reading back resolves two levels of extension: the credentials by type id in the set, then the
  // original authority by number 7 inside them.
  EXPECT_TRUE(back.GetExtension(EndUserCredentialsProto::message_set_extension)
                  .GetExtension(OriginalAuthority::end_user_creds_original_authority)
                  .has_system_operation());

  LoggableEndUserCredentialsProto loggable;
  loggable.MutableExtension(LoggableOriginalAuthority::loggable_end_user_creds_original_authority)->mutable_pellar_info();
  // The loggable twin uses the same numbers: extension 7 on the outside, pellar_info as field 6
  // inside.
  EXPECT_EQ(loggable.SerializeAsString(), std::string("\x3a\x02\x32\x00", 4));

  LoggableEndUserCredentialsProto other;
  // Written through the name in the logs namespace and read through the original one; this works
  // because the former is a reference to the same extension identifier, not a second registration.
  other.MutableExtension(logs::LoggableEndUserCredsOriginalAuthority)->mutable_pellar_info()->set_pellar_user("u");
  EXPECT_EQ(other.GetExtension(LoggableOriginalAuthority::loggable_end_user_creds_original_authority)
                .pellar_info()
                .pellar_user(),
            "u");
}

}  // namespace
}  // namespace security::credentials
