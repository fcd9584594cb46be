// For the schema tests of the credential and identity schemas: bytes written
// as spaced hexadecimal text ("08 05 32"), the form the schemas' byte tables
// use, and the checks every schema test makes of its descriptors.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "core/encoding.h"

namespace security::wire_testing {

// "08 05" -> the bytes 0x08 0x05. Spaces are skipped; the text must hold an
// even number of hexadecimal digits.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = core::HexDigitValue(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// The bytes as upper-case hexadecimal pairs separated by single spaces.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The record's encoding, required fields not checked.
inline std::string Encode(const google::protobuf::Message& m) { return Hex(m.SerializePartialAsString()); }

// The field numbers of `type` in declaration order.
inline std::vector<int> DeclaredNumbers(const google::protobuf::Descriptor* type) {
  std::vector<int> out;
  for (int i = 0; i < type->field_count(); ++i) out.push_back(type->field(i)->number());
  return out;
}

// The value numbers of `type` in declaration order.
inline std::vector<int> DeclaredNumbers(const google::protobuf::EnumDescriptor* type) {
  std::vector<int> out;
  for (int i = 0; i < type->value_count(); ++i) out.push_back(type->value(i)->number());
  return out;
}

// The reserved field numbers of `type`, each range expanded.
inline std::vector<int> ReservedNumbers(const google::protobuf::Descriptor* type) {
  std::vector<int> out;
  for (int i = 0; i < type->reserved_range_count(); ++i) {
    for (int n = type->reserved_range(i)->start; n < type->reserved_range(i)->end; ++n) out.push_back(n);
  }
  return out;
}

// The names of the files `file` imports, in their order.
inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

// Parses `bytes` into `m` partially; true when the parse succeeded.
inline bool ParsePartial(std::string_view hex, google::protobuf::Message& m) {
  return m.ParsePartialFromString(Bytes(hex));
}

// The encoding of `hex` after a partial parse into a fresh `M` and a write.
template <typename M>
std::string RoundTrip(std::string_view hex) {
  M m;
  if (!m.ParsePartialFromString(Bytes(hex))) return "parse failed";
  return Encode(m);
}

// One row of an encoding table: a complete record and its bytes.
struct Encoding {
  const char* name;
  const google::protobuf::Message& record;
  const char* bytes;
};

// Each record encodes to its bytes, and the bytes parse (completely) back
// into a record that encodes the same.
inline void ExpectEncodings(std::initializer_list<Encoding> rows) {
  for (const Encoding& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.record.IsInitialized());
    EXPECT_EQ(Encode(row.record), row.bytes);
    std::unique_ptr<google::protobuf::Message> back(row.record.New());
    ASSERT_TRUE(back->ParseFromString(Bytes(row.bytes)));
    EXPECT_EQ(back->SerializeAsString(), row.record.SerializeAsString());
  }
}

}  // namespace security::wire_testing
