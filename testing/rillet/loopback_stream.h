// The loopback server's stream side, installed as its stream handler. The
// first stream message of a call (it names the method) makes the server
// call and its stream object from the method's stream descriptor, starts the
// stream sending task (each message a response of the call with its stream
// header), runs the handler the test gave for the method on a task of its
// own, marks the stream ready and hands it the message; later stream
// messages of that call go to the stream in order. A cancel frame or the
// connection's end cancels the call, which aborts the stream.
//
// When the handler returns, an error aborts the stream with it once every
// message the handler sent has been written (so the peer reads them before
// the status); no error half-closes the stream if the handler did not. The
// call ends once both halves are closed and the sending task is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/wire_message.h"
#include "testing/rillet/loopback_server.h"

namespace rillet {

// A stream method's handler: the call's context and the server's side of
// the stream.
using streamMethod = std::function<core::Error(const core::Context& ctx, rpctypes::Stream& stream)>;

class loopbackStreams {
 public:
  // Installs itself as `server`'s stream handler; `server` outlives it.
  explicit loopbackStreams(loopbackServer& server);
  // Removes itself from the server, then closes every connection the server
  // accepted by then and waits for their readers and for the tasks of every
  // stream. Connections accepted later are the server's alone.
  ~loopbackStreams();
  loopbackStreams(const loopbackStreams&) = delete;
  loopbackStreams& operator=(const loopbackStreams&) = delete;

  // Serves the stream `method` ("/Echo.Talk", as the client names it) with
  // `handler`. Its streams are made from `desc` (which outlives the server)
  // or, without one, from the descriptor the service registered for it.
  // A stream of a method nobody serves is aborted with NoSuchMethodClient.
  void handle(const std::string& method, streamMethod handler, const rpc::StreamDesc* desc = nullptr);

  // Waits until `n` streams in all have ended.
  void awaitEnded(int64_t n);

  // Sees the stream header of every stream message: the client's as the
  // reader reads them, before the stream takes them; the server's just
  // before they are written. Set before the first stream opens.
  using observer = std::function<void(uint64_t id, bool fromClient, const rpc::StreamHeader& h)>;
  void observe(observer o);

 private:
  struct served;
  struct methodEntry {
    streamMethod handler;
    const rpc::StreamDesc* desc = nullptr;
  };
  using key = std::pair<const loopbackSession*, uint64_t>;

  void onFrame(loopbackSession& session, RPC_Request& hdr, rpc::messagePtr msg);
  void open(loopbackSession& session, RPC_Request& hdr, rpc::messagePtr msg);
  void serve(const std::shared_ptr<served>& s, const streamMethod& handler);
  methodEntry lookup(const std::string& method);

  loopbackServer& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  observer observer_;                                // under mu_
  std::map<std::string, methodEntry> methods_;       // under mu_
  std::map<key, std::shared_ptr<served>> open_;      // under mu_
  std::vector<std::thread> tasks_;                   // under mu_
  int64_t ended_ = 0;                                // under mu_
};

}  // namespace rillet
