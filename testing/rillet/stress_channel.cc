// The servers of a stress round's channels: Echo's unary and legacy
// methods and its stream, each doing what its request's text names.
#include "testing/rillet/stress_channel.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/context_done.h"
#include "core/error.h"
#include "core/signal.h"
#include "net/rpc/call.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_judge.h"

namespace rillet::stresstest {
namespace {

// A stalled handler goes on once the channel's gate opens (true), or ends
// with its call (false).
bool waitGate(const core::Signal& gate, const core::Context& ctx) {
  // The gate comes first so that index 0 means it opened; index 1 means the call is done.
  const std::array<core::Signal, 2> ends = {gate, core::DoneSignal(ctx)};
  return core::WaitFirst(ends) == 0;
}

// A unary or legacy handler's run, in the round's server log: the
// request's arrival with the time left it carried, and its end.
class handlerRun {
 public:
  // A text without a tag leaves `id_` empty, and then neither the arrival nor the end is logged.
  handlerRun(serverLog& log, const core::Context& ctx, std::string_view text, int server) : log_(log) {
    if (const std::optional<requestTag> tag = tagOf(text)) id_ = tag->id;
    if (!id_.has_value()) return;
    // Stays empty when there is no server call or its request carries no deadline, which keeps "no
    // deadline" distinct from zero time left.
    std::optional<double> left;
    const rpc::Call* call = serverCallOf(ctx);
    if (call != nullptr && call->req != nullptr && call->req->has_deadline()) left = call->req->deadline();
    log_.received(*id_, {.at = core::Now(), .left = left, .server = server});
  }
  // Logging from the destructor pairs each logged arrival with an end on every return path of the
  // handler.
  ~handlerRun() {
    if (id_.has_value()) log_.ended(*id_);
  }
  // A copy would log the same end twice.
  handlerRun(const handlerRun&) = delete;
  handlerRun& operator=(const handlerRun&) = delete;

 private:
  // Only a reference: the handlers' lambdas own the log through a shared_ptr, which keeps it alive
  // during a run.
  serverLog& log_;
  std::optional<uint64_t> id_;
};

}  // namespace

// Sets the unary and legacy handlers, then makes the server, and last the stream handler, which
// needs the server. Each handler captures the gate, log and serial by value, so none refers to
// this constructor's parameters.
serverBox::serverBox(const core::TempDir& dir, const core::Signal& gate, const std::shared_ptr<serverLog>& log,
                     int serial, loopbackOptions options)
    : serial(serial) {
  echo.plain = [gate, log, serial](const core::Context& ctx, const EchoRequest& req,
                                   EchoResponse* resp) -> core::Error {
    const handlerRun run(*log, ctx, req.text(), serial);
    switch (behaviourOf(req.text())) {
      case behaviour::never:
        core::DoneSignal(ctx).Wait();
        return ctx.Err();
      case behaviour::fail:
        return handlerFailure();
      // Succeeds with the response's text left unset, unlike an echo.
      case behaviour::end:
        return {};
      case behaviour::stall:
        if (!waitGate(gate, ctx)) return ctx.Err();
        break;
      // A unary call has a single reply, so echoFail acts as a plain echo here; only the stream
      // handler tells them apart.
      case behaviour::echo:
      case behaviour::echoFail:
        break;
    }
    resp->set_text(req.text());
    return {};
  };
  echo.legacy = [gate, log, serial](const core::Context& ctx, const EchoRequest& req,
                                    EchoResponse* resp) -> core::Error {
    const handlerRun run(*log, ctx, req.text(), serial);
    const behaviour how = behaviourOf(req.text());
    if (how == behaviour::never) {
      core::DoneSignal(ctx).Wait();
      return ctx.Err();
    }
    if (how == behaviour::stall && !waitGate(gate, ctx)) return ctx.Err();
    rpc::Call* call = serverCallOf(ctx);
    if (call == nullptr) return core::New("stress: no server call");
    // `end` sends no chunk, `fail` sends one and then fails, and the rest, a stall released by the
    // gate included, send two before the final response.
    const int chunks = how == behaviour::end ? 0 : how == behaviour::fail ? 1 : 2;
    for (int i = 0; i < chunks; ++i) {
      auto chunk = std::make_unique<rillettest::Chunk>();
      chunk->set_data(req.text());
      // The call takes ownership of the payload, so each pass builds a new chunk.
      call->PayValue = std::move(chunk);
      if (core::Error err = call->SendStreamResponse()) return err;
    }
    if (how == behaviour::fail) return handlerFailure();
    resp->set_text(req.text());
    return {};
  };
  server = echoServer("tcp", dir, echo, std::move(options));
  // The address is known only once the server exists, so the serial is tied to it here.
  log->named(serial, server->address());
  streams = std::make_unique<loopbackStreams>(*server);
  streams->handle("/Echo.Talk", [gate, log, serial](const core::Context& ctx, rpctypes::Stream& s) -> core::Error {
    EchoRequest in;
    // A client that ends its stream before any message gets success, and no run is logged.
    if (core::Error err = s.RecvProto(&in)) return core::Is(err, core::EndOfInput()) ? core::Error() : err;
    // The run can start only now, since the tag is in the first message's text. It keeps the id
    // alone, so `in` can be reused for later messages.
    const handlerRun run(*log, ctx, in.text(), serial);
    // The first message fixes the behaviour for the whole stream; later ones only supply text to
    // echo.
    const behaviour how = behaviourOf(in.text());
    switch (how) {
      case behaviour::end:
        return {};
      case behaviour::fail:
        return handlerFailure();
      case behaviour::never:
        // Reads and drops messages until a receive fails, end of input included, then still holds
        // the stream open until the call is done.
        while (!s.RecvProto(&in)) {
        }
        core::DoneSignal(ctx).Wait();
        return ctx.Err();
      case behaviour::stall:
        if (!waitGate(gate, ctx)) return ctx.Err();
        break;
      case behaviour::echo:
      case behaviour::echoFail:
        break;
    }
    // An echo that fails after its echoes: the loopback stream aborts once
    // they were written, so they reach the client before the failure.
    for (int64_t echoed = 1;; ++echoed) {
      EchoResponse out;
      out.set_text(in.text());
      if (core::Error err = s.SendProto(out)) return err;
      // Counting starts at 1 and the check follows the send, so exactly kEchoesBeforeFail echoes
      // go out: with a value of 2, the second echo is sent and the handler fails without reading a
      // third message.
      if (how == behaviour::echoFail && echoed == kEchoesBeforeFail) return handlerFailure();
      // End of input is the normal end of an echo stream and becomes success; other receive errors
      // are returned as they are.
      if (core::Error err = s.RecvProto(&in)) return core::Is(err, core::EndOfInput()) ? core::Error() : err;
    }
  });
}

}  // namespace rillet::stresstest
