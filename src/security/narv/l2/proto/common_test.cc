// The authentication layer's common, instance and identity-type schemas:
// registration, extension encodings and names, unpacked ciphers, unknown
// extension numbers, and the digests' defaults.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "security/credentials/proto/wire_testing.h"
#include "security/narv/l2/proto/common.pb.h"
#include "security/narv/l2/proto/identity_types.pb.h"
#include "security/narv/l2/proto/instance.pb.h"
#include "security/narv/l2/proto/narv_l2_schemas.h"

namespace security_narv_l2 {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

// Counts the type itself and the types nested in it at any depth: a record holding one nested type
// that holds another gives 3. The totals in the table below are made this way.
int CountRecords(const google::protobuf::Descriptor* m) {
  int n = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountRecords(m->nested_type(i));
  return n;
}

TEST(CommonSchemaTest, FilesRegisteredWithTheirTypesAndExtensions) {
  InitCommonSchema();
  InitInstanceSchema();
  InitIdentityTypesSchema();
  // For each file, the totals and the extensions it declares, all of them on one extended type.
  // The identity types file has no extensions, so its loop does not run and its empty `extendee`
  // is never compared.
  const struct {
    const char* file;
    int records, enums;
    const char* extendee;
    std::vector<std::pair<std::string, int>> extensions;  // full name, number
  } kCases[] = {
      {"security/narv/l2/proto/common.proto", 12, 4, "security_narv_l2.AuthenticatedOptions",
       {{"security_narv_l2.RpcWireProtocol.rpc_wire_protocol", 1004},
        {"security_narv_l2.direct_path_vm_network_endpoints", 1006},
        {"security_narv_l2.Trusk2MessageHash.trusk2_message_hash", 1007},
        {"security_narv_l2.SealFrameSize.seal_frame_size", 1010},
        {"security_narv_l2.InstanceIdentityRestrictionFennet.instance_identity_fennet", 1011},
        {"security_narv_l2.UnauthenticatedPellarRuntimeAttributes.unauthenticated_pellar_runtime_attributes", 1012},
        {"security_narv_l2.BuildCl.build_cl", 1015},
        {"security_narv_l2.RpcSwitchHandshakeHash.rpc_switch_handshake_hash", 1018}}},
      {"security/narv/l2/proto/instance.proto", 3, 2, "security_narv_l2.InstanceInfo",
       {{"security_narv_l2.cloud_vm", 101},
        {"security_narv_l2.self_asserted_direct_path_vm_network_endpoints", 102},
        {"security_narv_l2.instance_identity_restriction_fennet", 103}}},
      {"security/narv/l2/proto/identity_types.proto", 2, 2, "", {}},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const auto* file = pool->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    // Records are counted at any depth, but enums only at file level and directly inside top-level
    // records. An enum placed deeper would not change the total.
    int records = 0;
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      records += CountRecords(file->message_type(i));
      enums += file->message_type(i)->enum_type_count();
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(enums, c.enums);
    // The full name shows where an extension is declared: with a record name in it, as in
    // BuildCl.build_cl, it sits inside that record, otherwise at file level.
    for (const auto& [name, number] : c.extensions) {
      const auto* ext = pool->FindExtensionByName(name);
      ASSERT_NE(ext, nullptr) << name;
      EXPECT_EQ(ext->number(), number) << name;
      EXPECT_EQ(ext->containing_type()->full_name(), c.extendee) << name;
      // Finding the name in the pool is not enough; the extension must also come from this row's
      // file.
      EXPECT_EQ(ext->file(), file) << name;
    }
  }
  // Collects the extensions of AuthenticatedOptions that the pool knows, whichever file declares
  // them. The table lists eight, so one more in any other linked schema would fail here.
  std::vector<const google::protobuf::FieldDescriptor*> on_options;
  pool->FindAllExtensions(AuthenticatedOptions::descriptor(), &on_options);
  EXPECT_EQ(on_options.size(), 8u);
  EXPECT_NE(pool->FindMessageTypeByName("security_narv_l2.DirectPathVmNetworkEndpoints.NetworkEndpoint"), nullptr);
  // The two digests' algorithms share a value name under different numbers.
  EXPECT_EQ(pool->FindEnumTypeByName("security_narv_l2.MachineCertDigest.Algorithm")->FindValueByName("SHA256")->number(), 0);
  EXPECT_EQ(
      pool->FindEnumTypeByName("security_narv_l2.PloskSMTNarv3CertDigest.Algorithm")->FindValueByName("SHA256")->number(),
      100);
  // For the ciphers only the number of values is pinned; the smaller enums below are compared
  // number by number.
  EXPECT_EQ(wt::DeclaredNumbers(HandshakeCipher_descriptor()).size(), 17u);
  EXPECT_EQ(wt::DeclaredNumbers(PostQuantumCipherAlgorithm_descriptor()), (std::vector<int>{0, 100, 101, 102}));
  EXPECT_EQ(wt::DeclaredNumbers(HashType_descriptor()), (std::vector<int>{0, 1, 100}));
  EXPECT_EQ(wt::DeclaredNumbers(CurveType_descriptor()), (std::vector<int>{0, 1, 100}));
}

// The extension tags take two bytes. E2 3E is 1004 * 8 + 2 = 8034, field 1004 with a length,
// followed by two bytes holding minor version 3. 92 3F is field 1010 in the same way, and 80 80 01
// is the varint for 16384. The ciphers, 100 and 109, each get their own tag 08.
TEST(CommonSchemaTest, Encodings) {
  RpcWireProtocol zero;
  zero.set_minor_version(0);
  RpcWireProtocol absent;
  AuthenticatedOptions wire;
  wire.MutableExtension(RpcWireProtocol::rpc_wire_protocol)->set_minor_version(3);
  AuthenticatedOptions frame;
  frame.MutableExtension(SealFrameSize::seal_frame_size)->set_max_frame_size(16384);
  AuthenticatedOptions none;
  HandshakeCipherList ciphers;
  ciphers.add_cipher(CURVE25519_SHA512);
  ciphers.add_cipher(MLKEM768_SHA512);
  wt::ExpectEncodings({
      {"minor version 0", zero, "08 00"},
      {"minor version absent", absent, ""},
      {"wire protocol extension", wire, "E2 3E 02 08 03"},
      {"seal frame size extension", frame, "92 3F 04 08 80 80 01"},
      {"no extension", none, ""},
      {"ciphers unpacked", ciphers, "08 64 08 6D"},
  });
  // Zero and absent read as the same number, so only has_minor_version() separates a peer that
  // sent 0 from one that sent nothing.
  RpcWireProtocol read;
  ASSERT_TRUE(read.ParseFromString(wt::Bytes("08 00")));
  EXPECT_TRUE(read.has_minor_version());
  EXPECT_EQ(read.minor_version(), 0);
  EXPECT_FALSE(absent.has_minor_version());
  EXPECT_EQ(absent.minor_version(), 0);

  AuthenticatedOptions typed;
  ASSERT_TRUE(typed.ParseFromString(wt::Bytes("E2 3E 02 08 03")));
  EXPECT_EQ(typed.GetExtension(RpcWireProtocol::rpc_wire_protocol).minor_version(), 3);

  // The same two ciphers in packed form: tag 0A, length 2, then both values. They must be accepted
  // and come out again in the unpacked form.
  HandshakeCipherList packed;
  ASSERT_TRUE(packed.ParseFromString(wt::Bytes("0A 02 64 6D")));
  EXPECT_EQ(packed.SerializeAsString(), ciphers.SerializeAsString());
}

// Extensions are printed in brackets under their full names, ordered by number: 1006 comes before
// 1015 although build_cl was set first. Parsing the text back shows that these names are enough to
// find the extensions again.
TEST(CommonSchemaTest, TextFormNamesExtensionsByTheirScope) {
  AuthenticatedOptions options;
  options.MutableExtension(BuildCl::build_cl)->set_cl(7);
  options.MutableExtension(direct_path_vm_network_endpoints)->add_network_endpoints()->set_vnid(1);
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(options, &text));
  EXPECT_EQ(text,
            "[security_narv_l2.direct_path_vm_network_endpoints] {\n"
            "  network_endpoints {\n    vnid: 1\n  }\n}\n"
            "[security_narv_l2.BuildCl.build_cl] {\n  cl: 7\n}\n");
  AuthenticatedOptions back;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back));
  EXPECT_EQ(back.GetExtension(BuildCl::build_cl).cl(), 7);
  EXPECT_EQ(back.GetExtension(direct_path_vm_network_endpoints).network_endpoints(0).vnid(), 1u);
}

// Neither number is declared on the two extendable records in the table above, where InstanceInfo
// starts at 101 and AuthenticatedOptions at 1004. A0 06 is 100 * 8 + 0, a varint holding 5; 82 7D
// is 2000 * 8 + 2, one byte of content.
TEST(CommonSchemaTest, UndeclaredExtensionNumbersAreKept) {
  // Field 100 as a varint, and field 2000 as bytes.
  for (const char* bytes : {"A0 06 05", "82 7D 01 78"}) {
    SCOPED_TRACE(bytes);
    // Identity gets field 1 in front of the undeclared one, so the comparison also shows that
    // their order is unchanged.
    EXPECT_EQ(wt::RoundTrip<Identity>(std::string("08 01 ") + bytes), std::string("08 01 ") + bytes);
    EXPECT_EQ(wt::RoundTrip<AuthenticatedOptions>(bytes), bytes);
    EXPECT_EQ(wt::RoundTrip<InstanceInfo>(bytes), bytes);
  }
}

TEST(InstanceSchemaTest, CloudVmAndExtensionsRoundTripTyped) {
  InstanceInfo info;
  info.MutableExtension(cloud_vm)->set_fingerprint_algorithm(FINGERPRINT_2011);
  // AA 06 is field 101 with a length, and its two bytes 20 01 are field 4 of the VM record, the
  // fingerprint algorithm, with value 1.
  EXPECT_EQ(wt::Encode(info), "AA 06 02 20 01");
  InstanceInfo back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("AA 06 02 20 01")));
  ASSERT_TRUE(back.HasExtension(cloud_vm));
  EXPECT_EQ(back.GetExtension(cloud_vm).fingerprint_algorithm(), FINGERPRINT_2011);
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 0);

  // `info` still holds the cloud_vm from above, so the second round trip carries all three
  // extensions at once.
  info.MutableExtension(self_asserted_direct_path_vm_network_endpoints)->add_network_endpoints()->set_vm_ip("10.0.0.1");
  info.MutableExtension(instance_identity_restriction_fennet)->add_signature_and_message("s");
  InstanceInfo all;
  ASSERT_TRUE(all.ParseFromString(info.SerializeAsString()));
  EXPECT_TRUE(all.HasExtension(cloud_vm));
  EXPECT_EQ(all.GetExtension(self_asserted_direct_path_vm_network_endpoints).network_endpoints(0).vm_ip(), "10.0.0.1");
  EXPECT_EQ(all.GetExtension(instance_identity_restriction_fennet).signature_and_message(0), "s");
  EXPECT_EQ(all.GetReflection()->GetUnknownFields(all).field_count(), 0);
  EXPECT_EQ(all.SerializeAsString(), info.SerializeAsString());
}

// The schema declares the fields in one order and the wire has them in another: the first list
// follows the declaration, while serialising goes by field number. Each of the nine fields must be
// set, and license_id just once, for the second list to come out as 1 to 9.
TEST(InstanceSchemaTest, CloudVmIsWrittenInFieldNumberOrder) {
  EXPECT_EQ(wt::DeclaredNumbers(CloudVMInfo::descriptor()), (std::vector<int>{1, 5, 2, 6, 7, 3, 8, 4, 9}));
  CloudVMInfo vm;
  vm.set_project_number_fp(1);
  vm.set_project_name_fp(5);
  vm.set_instance_number(2);
  vm.set_instance_name_fp(6);
  vm.set_instance_creation_timestamp(7);
  vm.set_zone_name("z");
  vm.add_license_id("l");
  vm.set_fingerprint_algorithm(FINGERPRINT_2011);
  vm.mutable_instance_confidentiality()->set_confidentiality_state(CONFIDENTIAL);
  // Parsing into an UnknownFieldSet needs no schema and keeps the fields in the order they were
  // read, which makes the written order visible.
  google::protobuf::UnknownFieldSet wire;
  ASSERT_TRUE(wire.ParseFromString(vm.SerializeAsString()));
  std::vector<int> order;
  for (int i = 0; i < wire.field_count(); ++i) order.push_back(wire.field(i).number());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// An unset algorithm still reads as a value, and a different one for each digest: SHA256 for the
// machine certificate, NO_ALGORITHM for the other. Code that has to know whether SHA256 was really
// stated must ask has_algorithm(); once set explicitly it is written, as 10 00, even though its
// number is 0.
TEST(IdentityTypesSchemaTest, DigestAlgorithmsDefaultToTheirZeroValue) {
  MachineCertDigest digest;
  EXPECT_FALSE(digest.has_algorithm());
  EXPECT_EQ(digest.algorithm(), MachineCertDigest::SHA256);
  digest.set_algorithm(MachineCertDigest::SHA256);
  EXPECT_EQ(wt::Encode(digest), "10 00");
  PloskSMTNarv3CertDigest plosk;
  EXPECT_FALSE(plosk.has_algorithm());
  EXPECT_EQ(plosk.algorithm(), PloskSMTNarv3CertDigest::NO_ALGORITHM);
}

}  // namespace
}  // namespace security_narv_l2
