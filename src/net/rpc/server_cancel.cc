// Ending a server call early with a status.
#include <memory>

#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/stream.h"
#include "util/status/status.h"

namespace rpc {

void Call::cancelServerCall(const ::status::Status* st) {
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: cancelServerCall(%v)", *this, st != nullptr ? st->String() : std::string("<nil>"));
  }
  if (st == nullptr) logging::Fatal("call.cancelServerCall: st==nil");
  // The first status wins; not under the call's lock, which a response's
  // send holds while its frame waits for the writer.
  if (!cancelStatus.storeFirst(std::make_shared<const ::status::Status>(*st))) return;
  ctx->finish(st);
  // An abort that started this cancellation finds the stream closed.
  if (bidiStream != nullptr) bidiStream->Abort(st->Err());
}

}  // namespace rpc
