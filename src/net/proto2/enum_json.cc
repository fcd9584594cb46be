// Reading an enum value from JSON the way the legacy generated readers do.
#include "net/proto2/enum_json.h"

#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace proto2 {
namespace {

// The prefix the protocol-buffer library puts in front of its errors.
constexpr char kLibraryPrefix[] = "proto: ";

std::optional<nlohmann::json> ParseJSON(std::string_view json) {
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A JSON integer that fits 32 bits, or null (0); nothing for fractions,
// exponents, booleans and out-of-range numbers.
std::optional<int32_t> Int32(const nlohmann::json& parsed, std::string_view json) {
  if (parsed.is_null()) return 0;
  if (!parsed.is_number_integer() || json.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  if (parsed.is_number_unsigned()) {
    const auto n = parsed.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(n);
  }
  const auto n = parsed.get<int64_t>();
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(n);
}

core::Error InvalidInput(const google::protobuf::EnumDescriptor& type, std::string_view json) {
  return core::New(core::Sprintf("%sinvalid input for enum %v: %s", kLibraryPrefix, type.full_name(), json));
}

}  // namespace

core::Error UnmarshalEnumJSON(const google::protobuf::EnumDescriptor& type, std::string_view json,
                              int32_t* value) {
  // Only a string, a number or null can be read: anything else (an array
  // nested to any depth, say) is refused before it is parsed.
  const size_t first = json.find_first_not_of(" \t\r\n");
  constexpr std::string_view kValueStarts = "\"-0123456789n";
  if (first == std::string_view::npos || kValueStarts.find(json[first]) == std::string_view::npos) {
    return InvalidInput(type, json);
  }
  const std::optional<nlohmann::json> parsed = ParseJSON(json);
  if (!parsed.has_value()) return InvalidInput(type, json);
  if (!json.empty() && json.front() == '"') {
    if (!parsed->is_string()) return InvalidInput(type, json);
    const std::string name = parsed->get<std::string>();
    const google::protobuf::EnumValueDescriptor* declared = type.FindValueByName(name);
    if (declared == nullptr) {
      return core::New(core::Sprintf("%sinvalid value for enum %v: %s", kLibraryPrefix, type.full_name(), name));
    }
    *value = declared->number();
    return {};
  }
  const std::optional<int32_t> number = Int32(*parsed, json);
  if (!number.has_value()) return InvalidInput(type, json);
  *value = *number;
  return {};
}

}  // namespace proto2
