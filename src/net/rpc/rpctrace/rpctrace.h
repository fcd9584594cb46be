// Per-call trace records. Every call of the RPC system, on either side, keeps
// one record of what the RPC core learns about it (side, fail-fast, timing,
// security, addresses, peer, QoS class, stream position). The record feeds
// the call's request-trace entry: it is the entry's first event, rendered
// lazily as one line of text or as an HTML prologue; each message adds a
// lazily printed payload summary; the final status closes the entry. The RPC
// core creates the records and calls these operations from the call's own
// flow; nothing in this program places a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/format.h"
#include "net/base/netaddr/netaddr.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/rpctypes/peer.h"

namespace core {
class Context;
}
namespace google::protobuf {
class Message;
}
namespace requestz {
class Payload;
class Trace;
}  // namespace requestz
namespace status {
class Status;
}

namespace rpctrace {

// Timing of a call on this side; the server's start and elapsed time as the
// client side knows them.
struct Lifetime {
  core::Time Start{};
  core::Duration Deadline{0};  // 0: none
  core::Duration Elapsed{0};
  core::Time ServerStart{};
  core::Duration ServerElapsed{0};
};

struct Auth {
  std::string Security{};  // the channel's security description
  bool Encrypted = false;
  bool Signed = false;
  bool PrivacyBoosted = false;
};

struct Network {
  netaddr::Addr LocalAddr{};   // empty when absent
  netaddr::Addr RemoteAddr{};  // empty when absent
  rpctypes::Peer Peer{};
  std::string Protocol{};  // "tcp", "unix", ...
  netqos::Class QOS{};
};

struct StreamState {
  int32_t Seqno = 0;   // sequence number of the message
  bool Final = false;  // last message of the stream
};

struct ClientInfo {
  bool FailFast = false;
};

// The byte counts of one message, filled by the frame writer and reader.
struct Payload {
  std::optional<std::string_view> Pay{};  // the serialized payload, when at hand
  int64_t PayLen = 0;                   // application payload length
  int64_t WirePayLen = 0;
  int64_t WireLen = 0;  // bytes on the wire
  bool PureControlMessage = false;
};

// What a message adds to the flags word of its span annotation.
struct FlagsData {
  int32_t RequestCompressionFormat = 0;  // 0 none, 1 BRISKO, 2 Kruffle, 3 Brotli, 4 Zstandard
  int32_t ResponseCompressionFormat = 0;
  bool FailFast = false;
  bool Streaming = false;
  bool SuppressDups = false;
};

// The span identifiers shown as a request trace's title.
struct Title {
  uint64_t TraceID = 0;
  uint64_t ID = 0;
  uint64_t ParentID = 0;

  // " (trace_id: %016x span_id: %016x parent_span_id: %016x)", the parent
  // linked to its own trace when it is not 0. Safe HTML.
  std::string HTML() const;
};

// The print limit of payload summaries in bytes (flag
// rpc_max_proto_print_length), read atomically on every payload.
extern std::atomic<int64_t> maxRequestzPayload;

// The sidecar monitor's address ("host:port"), set once by the start-up hook;
// empty outside a cluster task.
extern std::string EnvmonURL;

namespace internal {
struct record;
}

// The trace record of one call. The setters may run before and after Start;
// the request-trace operations between Start and Finish. Misuse that cannot
// fail the call is logged with a line beginning "BUG: ".
class Trace {
 public:
  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Opens the call's request-trace entry of `family` and `method`, titled
  // with the span of `ctx` when it holds one, and logs this record as its
  // first event.
  void Start(const core::Context& ctx, std::string_view family, std::string_view method);
  // Adds a summary of the message (kept bytes or a length), marked sensitive.
  // `typ` is a message of the payload's type.
  void RecordPayload(const Payload& hd, const google::protobuf::Message& typ,
                     std::source_location where = std::source_location::current());
  // Closes the entry with the call's final status (null: OK).
  void Finish(const status::Status* st, std::source_location where = std::source_location::current());
  // Adds an event whose text is x's, produced when the entry is displayed.
  void LazyLog(std::shared_ptr<requestz::Payload> x, bool sensitive,
               std::source_location where = std::source_location::current());
  // Adds a formatted event.
  template <typename... Args>
  void Printf(logging::FormatAt format, const Args&... args) {
    if (requestz::Trace* tr = tr_.load()) {
      addText(*tr, core::Sprintf(format.format(), args...));
    } else {
      noTrace("BUG: Printf with no trace", format.where());
    }
  }

  // Span annotations, run after the setters that describe the message. Each
  // builds its information message from the record (read without its lock:
  // the RPC core calls them from the call's own flow) and attaches it to the
  // span of `ctx`, which keeps it only when traced by any kind. A context
  // without a span is reported at ERROR.
  //
  // After a request message is sent (client) or received (server).
  void DravelRequestPayload(const core::Context& ctx, const Payload& pay, const FlagsData& flags,
                            std::source_location where = std::source_location::current());
  // After a response message is received (client; `st` is the call's status,
  // null for none) or sent (server).
  void DravelResponsePayload(const core::Context& ctx, const Payload& pay, const status::Status* st,
                             const FlagsData& flags, std::source_location where = std::source_location::current());
  // Notes a message's compression format as text on a normally traced span;
  // format 0 does nothing.
  void DravelCompressionFormat(const core::Context& ctx, int32_t format, bool isRequest,
                               std::source_location where = std::source_location::current());

  // Each setter replaces its part under the record's lock.
  void SetClientInfo(const ClientInfo& info);  // also marks the record client side
  void SetStreamState(const StreamState& state);
  void SetAuth(const Auth& auth);
  void SetLifetime(const Lifetime& lifetime);
  void SetNetwork(const Network& network);

  // "RPC: to 1.2.3.4:80 deadline:1.50s fail_fast:true security:..." under
  // the record's lock.
  std::string String() const;
  // The record as an HTML prologue (safe HTML).
  std::string HTML() const;

  // The record's facts, shared with the entry's first event (which may
  // outlive the call).
  const internal::record& facts() const { return *r_; }

 private:
  static void addText(requestz::Trace& tr, std::string text);
  static void noTrace(std::string_view what, const std::source_location& where);

  std::shared_ptr<internal::record> r_;
  // The open entry; null before Start and after Finish.
  std::atomic<requestz::Trace*> tr_{nullptr};
};

// Declares rpc_max_proto_print_length, makes the payload pool and the two
// templates (parsed on first use, at once under TEST_SRCDIR) and registers
// the start-up hook that sets EnvmonURL.
void InitRpctrace();

}  // namespace rpctrace
