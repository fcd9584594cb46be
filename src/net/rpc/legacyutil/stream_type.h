// The legacy kind of a call: whether it is a stream of the older kind that
// ends in a result message, and how that result reaches the application.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace legacyutil {

enum StreamType : int {
  Modern = 0,                  // not a legacy stream
  Legacy = 1,                  // a legacy streaming method (set by the call paths)
  ExlegacyEmptyFinal = 2,      // the final result has no fields
  ExlegacySameFinal = 3,       // the final result has the stream messages' type
  ExlegacyDifferentFinal = 4,  // stream messages and result arrive in a container type
  InvalidLegacyProto = 5,      // the combination cannot be received
};

// The constant's name ("ExlegacySameFinal"); the decimal value for any other.
std::string String(StreamType type);

// How a legacy stream with the stream message type `stream`, the final result
// type `result` and the type the application receives, `output`, reaches
// the application (each a prototype, null when absent). Types are the same
// when they are the same registered message type.
StreamType GetStreamType(const google::protobuf::Message* stream, const google::protobuf::Message* result,
                         const google::protobuf::Message* output);

}  // namespace legacyutil
