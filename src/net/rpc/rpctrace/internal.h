// The parts of trace records that the component's sources and tests share:
// the record's facts, the pooled payload summary, the templates and the
// entry-making seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/help/lazy_template.h"
#include "core/replaceable.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "stats/requestz/requestz.h"

namespace google::protobuf {
class Descriptor;
class MessageFactory;
}  // namespace google::protobuf

namespace rpctrace::internal {

// What a call's record knows, shared by the record and its entry's first
// event. `mu` guards everything but the span identifiers, which Start writes
// before the event is logged.
struct record final : requestz::Payload, requestz::HTMLProducer {
  mutable std::mutex mu;
  uint64_t spanID = 0;
  uint64_t traceID = 0;
  uint64_t parentID = 0;
  bool client = false;
  bool streaming = false;
  ClientInfo clientInfo;
  Lifetime lifetime;
  Auth auth;
  Network network;
  StreamState streamState;

  std::string String() const override;
  std::string HTML() const override;
};

// A pooled payload summary, printed when the entry is displayed: the kept
// bytes parsed as `typ`, or the type's name and the length.
class payload final : public requestz::Payload {
 public:
  // Keeps the bytes of `hd` up to `limit` bytes, else its length.
  void fill(const rpctrace::Payload& hd, const google::protobuf::Message& typ, int64_t limit);
  // Back to the state of a new summary; the buffer keeps its capacity.
  void clear();
  std::string String() const override;

  // For tests: the buffer's length and capacity, and the kept length.
  size_t rawLength() const;
  size_t rawCapacity() const;
  int64_t length() const;

 private:
  // Held briefly by fill and the readers: String copies what it prints and
  // formats without it. Clearing takes no lock: it only marks the fields
  // below as gone (readers then see a new summary's state), and the next
  // fill, under the lock, overwrites them and the mark.
  mutable std::mutex mu;
  std::atomic<bool> cleared{false};
  const google::protobuf::Descriptor* descriptor = nullptr;  // the message type; null when new
  google::protobuf::MessageFactory* factory = nullptr;  // null: the generated factory
  std::string raw;
  int64_t len = 0;
};

// The buffer a summary allocates at least, so that it keeps it across uses.
inline constexpr size_t kMinPayloadBuffer = 1024;

// A summary from the pool (a new one when the pool is empty).
std::shared_ptr<payload> newPayload();
// Puts a cleared summary back.
void freePayload(std::shared_ptr<payload> p);
// The entry's recycler: clears a summary and pools it; ignores other values.
void payloadRecycler(requestz::PayloadPtr p);

// The templates: "Prologue" with its function remoteURL, and the title.
help::TemplateAccessor& prologueTemplate();
help::TemplateAccessor& titleTemplate();

// The conversions of the span annotations.
// The RPCFlags bits of `f`.
int32_t flagsWord(const FlagsData& f);
// 3 signed and encrypted, 2 signed only, 1 otherwise.
int32_t securityLevel(const Auth& a);
double secondsOf(core::Duration d);
double secondsOf(core::Time t);
// A TCP or UDP address split for the information messages; all absent for
// any other address or none.
struct ipPortFields {
  std::optional<int32_t> ip4;  // the four octets in a little-endian word, first octet lowest
  std::optional<std::string> ip46;  // the 16-byte form, IPv4 mapped into ::ffff:0:0/96
  std::optional<int32_t> port;
};
ipPortFields ipPort(const netaddr::Addr& addr);

// Makes a call's request-trace entry (requestz::New; tests observe it).
core::Replaceable<requestz::Trace*(std::string_view family, std::string_view method)>& NewEntryOp();

}  // namespace rpctrace::internal
