// For the schema tests of the privacy defaults: a message's fields checked in
// declaration order against rows written from the schema's tables.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

namespace privacy::context::field_table {

// One field: number, name, type (the scalar's schema name, or the full name of
// its message or enum), 'o' optional or 'r' repeated, its one-of ("" none) and
// whether it is packed.
struct FieldRow {
  int number;
  const char* name;
  const char* type;
  char label;
  const char* oneof;
  bool packed;
};

inline std::string typeOf(const google::protobuf::FieldDescriptor* field) {
  if (field->message_type() != nullptr) return field->message_type()->full_name();
  if (field->enum_type() != nullptr) return field->enum_type()->full_name();
  return field->type_name();
}

// Every field of `type` matches its row, at its row's position.
inline void ExpectFields(const google::protobuf::Descriptor* type, const std::vector<FieldRow>& rows) {
  ASSERT_EQ(type->field_count(), static_cast<int>(rows.size())) << type->full_name();
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    const FieldRow& row = rows[static_cast<size_t>(i)];
    SCOPED_TRACE(type->full_name() + "." + row.name);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(typeOf(field), row.type);
    EXPECT_EQ(field->is_repeated() ? 'r' : 'o', row.label);
    EXPECT_TRUE(field->is_repeated() || field->has_presence());
    const auto* oneof = field->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? std::string() : oneof->name(), row.oneof);
    EXPECT_EQ(field->is_packed(), row.packed);
  }
}

}  // namespace privacy::context::field_table
