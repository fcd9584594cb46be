// Checks of a legacy stream's receive target.
#include "net/rpc/legacy_stream.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/format.h"

namespace rpc {

// The separator is added together with the detail, so an empty one yields the bare text with no
// trailing ": ".
core::Error legacyStreamError(std::string_view detail) {
  constexpr std::string_view kText = "incompatible legacy stream message";
  if (detail.empty()) return core::New(std::string(kText));
  return core::New(core::Sprintf("%s: %s", kText, detail));
}

core::Error mixedResultMessage(const google::protobuf::Message& target) {
  const google::protobuf::Descriptor* type = target.GetDescriptor();
  // Only the presence of both names is checked, not the fields' types; a target with just one of
  // them is refused like a target with neither.
  if (type->FindFieldByName("stream_message") != nullptr && type->FindFieldByName("result_message") != nullptr) {
    return {};
  }
  return legacyStreamError(
      core::Sprintf("underlying message must have StreamMessage and ResultMessage fields, got %s", type->full_name()));
}

}  // namespace rpc
