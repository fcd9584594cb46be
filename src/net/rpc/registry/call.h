// The part of an RPC call that handler stubs use: its context and the response
// value. The full call object (channels, streams, metadata) builds on this.
#pragma once

#include <memory>
#include <optional>

#include <google/protobuf/message.h>

#include "core/context.h"

namespace rpc {

class Call {
 public:
  // A call made through a client connection: its context is the caller's.
  static Call ForClient(core::Context parent);
  // A call received by a server, with its own context.
  static Call ForServer(core::Context own);

  // The context of `call`: for a client call its parent context; for a server
  // call the context the user set, else the call's own. A null call is API
  // misuse and ends the process with a fatal record.
  static core::Context Context(const Call* call);

  // Replaces the context a server call hands to its handler.
  void SetUserContext(core::Context context) { user_context_ = std::move(context); }

  // On the server side, the response the handler produced.
  std::unique_ptr<google::protobuf::Message> PayValue;

 private:
  Call(bool client, core::Context context) : client_(client), context_(std::move(context)) {}

  bool client_;
  core::Context context_;
  std::optional<core::Context> user_context_;
};

}  // namespace rpc
