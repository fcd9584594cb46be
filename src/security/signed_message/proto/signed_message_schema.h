// Registration of the signed-message record (signed_message).
#pragma once

namespace signed_message {

// Registers signed_message.proto.
void InitSignedMessageSchema();

}  // namespace signed_message
