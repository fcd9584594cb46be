// The missing-extension error of the message-set reads.
#include "net/proto2/bridge/message_set.h"

namespace protolegacyextension {

const core::Error& ErrMissing() {
  static const core::Error kMissing = core::New("proto: missing extension");
  return kMissing;
}

}  // namespace protolegacyextension
