// The channel options exchange that ends a dial: the client sends its
// options in a CHANNEL_OPTIONS frame, a server of wire version 5 or higher
// answers with its own before the connection counts as ready, and every
// server options message (then, or later through the backend reader)
// changes the wire connection and the backend connection. Options are
// logged without the fields their sender listed as sensitive, and never
// with the PSP transmit key (field 21 of both messages).
#pragma once

#include <string>

#include "core/duration.h"
#include "core/error.h"

class RPC_ClientChannelOptions;
class RPC_ServerChannelOptions;

namespace rpc {

class Balancer;
class conn;

// Offered by a balancer that adds fields to the client's options; the
// sequence number it sets is replaced by the connection's own.
class ClientChannelOptionSetter {
 public:
  virtual ~ClientChannelOptionSetter() = default;
  virtual void SetClientChannelOptions(RPC_ClientChannelOptions& opts) = 0;
};

// Sends the client's options on c (statusClosing when c is null) with the
// failure-detection delay `fdd` the channel asks for, letting `b` (may be
// null) add its fields; waits until the frame is written. The write's
// status.
core::Error sendClientOptions(conn* c, core::Duration fdd, Balancer* b);

// The text format of the options without the fields they list in
// sensitive_options (a number that names no field is skipped) and without
// field 21; the message itself is not changed.
std::string filterClientSensitiveOptionsStr(const RPC_ClientChannelOptions& o);
std::string filterServerSensitiveOptionsStr(const RPC_ServerChannelOptions& o);

}  // namespace rpc
