// Receiving from a legacy stream into a container message: a type with a
// `stream_message` field for each intermediate message and a
// `result_message` field for the final result.
#pragma once

#include <string_view>

#include "core/error.h"

namespace google::protobuf {
class Message;
}

namespace rpc {

// "incompatible legacy stream message", with ": " and `detail` when given.
core::Error legacyStreamError(std::string_view detail);

// None when `target`'s type has both container fields; else the legacy
// stream error naming the type.
core::Error mixedResultMessage(const google::protobuf::Message& target);

}  // namespace rpc
