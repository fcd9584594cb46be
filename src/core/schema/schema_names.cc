// Enum and oneof case texts.
#include "core/schema/schema_names.h"

namespace core::schema {

// `type` must not be null. With aliases, the lookup by number yields the name declared first.
std::string EnumValueName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

// Zero can be tested first because protobuf field numbers start at 1.
std::string OneofCaseName(const google::protobuf::OneofDescriptor* oneof, int case_number) {
  if (case_number == 0) return "not set";
  for (int i = 0; i < oneof->field_count(); ++i) {
    if (oneof->field(i)->number() == case_number) return oneof->field(i)->name();
  }
  return std::to_string(case_number);
}

std::string OneofCaseName(const google::protobuf::Message& message,
                          const google::protobuf::OneofDescriptor* oneof) {
  // Reflection gives null when no member is set, which becomes case 0, "not set". `oneof` must
  // belong to the message's own type.
  const auto* field = message.GetReflection()->GetOneofFieldDescriptor(message, oneof);
  return OneofCaseName(oneof, field ? field->number() : 0);
}

}  // namespace core::schema
