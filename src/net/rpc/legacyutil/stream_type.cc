// Names of the legacy stream kinds.
#include "net/rpc/legacyutil/stream_type.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <string_view>

namespace legacyutil {

std::string String(StreamType type) {
  // Indexed by the enum's numeric value, so the order here must follow the enumerators.
  static constexpr std::array<std::string_view, 6> kNames = {
      "Modern", "Legacy", "ExlegacyEmptyFinal", "ExlegacySameFinal", "ExlegacyDifferentFinal", "InvalidLegacyProto",
  };
  // Must come before the indexing: a cast value such as 6 or -1 has no entry and comes back as "6"
  // or "-1".
  if (type < 0 || type >= static_cast<int>(kNames.size())) return std::to_string(static_cast<int>(type));
  return std::string(kNames[type]);
}

StreamType GetStreamType(const google::protobuf::Message* stream, const google::protobuf::Message* result,
                         const google::protobuf::Message* output) {
  // Tested before the result, so a call with all three absent is InvalidLegacyProto and not
  // Modern.
  if (output == nullptr) return InvalidLegacyProto;
  if (result == nullptr) return Modern;
  const google::protobuf::Descriptor* resultType = result->GetDescriptor();
  const google::protobuf::Descriptor* outputType = output->GetDescriptor();
  const bool emptyResult = resultType->field_count() == 0;
  if (stream == nullptr) {
    if (outputType == resultType) return ExlegacySameFinal;
    return emptyResult ? ExlegacyEmptyFinal : InvalidLegacyProto;
  }
  const google::protobuf::Descriptor* streamType = stream->GetDescriptor();
  // Precedes the output comparison, so when all three types are equal the answer is
  // ExlegacySameFinal even for a result without fields.
  if (streamType == resultType) return ExlegacySameFinal;
  if (streamType == outputType) return emptyResult ? ExlegacyEmptyFinal : InvalidLegacyProto;
  // An empty result makes no difference here, since the stream type is neither the result's nor
  // the output's.
  return ExlegacyDifferentFinal;
}

}  // namespace legacyutil
