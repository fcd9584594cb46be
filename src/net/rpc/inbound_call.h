// How code inside a server call sees the call: the `InboundCall` view that
// the call's context hands out, `Inbound` to find it in any context, and the
// `CallInfo` record of a call's facts for hooks and monitors.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/hooks/contextkey.h"
#include "core/context.h"
#include "core/format.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/rpctypes/call_info.h"

namespace proto2::bridge {
class MessageSet;
}
namespace requestz {
class Payload;
}

namespace rpc {

class Call;
class callRef;

// A narrow, read-mostly view of a server call. The operations that stop the
// process on a call that is not a server call say so.
class InboundCall {
 public:
  virtual ~InboundCall() = default;

  virtual bool Encrypted() const = 0;
  // The request's encrypted extensions, shared with the call so that they
  // stay readable after it is gone; null when it has none or has ended.
  virtual std::shared_ptr<const proto2::bridge::MessageSet> EncryptedReqExt() const = 0;
  virtual std::pair<uint64_t, bool> ID() const = 0;
  // The call's facts, taken under the call's lock. `Info`, `LazyLog`,
  // `ModifyRespExt` and `Tracef` work from the call's own hooks and monitors
  // too: on the thread that runs them they use the lock it holds
  // (Call::lockUnlessRunningHooks).
  virtual rpctypes::CallInfo Info() const = 0;
  // Server calls only.
  virtual void LazyLog(std::shared_ptr<requestz::Payload> text, bool sensitive) const = 0;
  // Fatal "rpc: LocalAddr only available in Server" without a connection.
  virtual std::pair<netaddr::Addr, bool> LocalAddr() const = 0;
  virtual std::string Method() const = 0;
  // Runs `modify` on the response extensions under the call's lock, making
  // them (empty) first when the call has none. `modify` must not call back
  // into the view.
  virtual void ModifyRespExt(const std::function<void(proto2::bridge::MessageSet&)>& modify) const = 0;
  // The request header's package name; "" without one.
  virtual std::string PackageName() const = 0;
  virtual std::pair<netaddr::Addr, bool> RemoteAddr() const = 0;
  virtual rpctypes::Peer RemotePeer() const = 0;
  // A copy of the request's extensions (the call owns its set alone); null
  // when it has none or has ended.
  virtual std::shared_ptr<const proto2::bridge::MessageSet> ReqExt() const = 0;
  virtual uint64_t SchedulingHash() const = 0;
  // Fatal "rpc: Signed only available in Server" on a client call.
  virtual bool Signed() const = 0;
  // Server calls only: a formatted entry in the call's request trace.
  template <typename... Args>
  void Tracef(std::string_view format, const Args&... args) const {
    tracef(core::Sprintf(format, args...));
  }

 protected:
  virtual void tracef(std::string text) const = 0;
};

// The view of one call; copies share the call. A view kept past its call
// (in a context a handler's background work holds) answers as an ended call
// does: no ID, empty facts, nothing logged or modified.
class inboundCall final : public InboundCall {
 public:
  explicit inboundCall(Call* c);

  bool Encrypted() const override;
  std::shared_ptr<const proto2::bridge::MessageSet> EncryptedReqExt() const override;
  std::pair<uint64_t, bool> ID() const override;
  rpctypes::CallInfo Info() const override;
  void LazyLog(std::shared_ptr<requestz::Payload> text, bool sensitive) const override;
  std::pair<netaddr::Addr, bool> LocalAddr() const override;
  std::string Method() const override;
  void ModifyRespExt(const std::function<void(proto2::bridge::MessageSet&)>& modify) const override;
  std::string PackageName() const override;
  std::pair<netaddr::Addr, bool> RemoteAddr() const override;
  rpctypes::Peer RemotePeer() const override;
  std::shared_ptr<const proto2::bridge::MessageSet> ReqExt() const override;
  uint64_t SchedulingHash() const override;
  bool Signed() const override;
  // "rpc.InboundCall(%v, #%016x, inbound)" with the method and the call's ID.
  std::string String() const;

  // The call's address: its identity, and the call for code the call itself
  // runs (its handler). A view reaches the call only through `ref`.
  Call* const c;

 protected:
  void tracef(std::string text) const override;

 private:
  const std::shared_ptr<callRef> ref;
};

// The key under which a call's context answers its view (a
// std::shared_ptr<InboundCall>).
const contextkey::Key<std::shared_ptr<InboundCall>>& inboundCallKey();

// The view of the server call whose context is `ctx` or one derived from it;
// (null, false) when `ctx` holds none.
std::pair<std::shared_ptr<InboundCall>, bool> Inbound(const core::Context& ctx);

// The facts of a call of either side for its hooks, which hold the call's
// lock: no lock is taken.
rpctypes::CallInfo callInfo(Call& call);

}  // namespace rpc

namespace contexthook {

// Passes every view `Inbound` finds: (context, view) to (view, found). The
// view it returns must hold a std::shared_ptr<rpc::InboundCall>. Empty unless
// a program sets it during its initialisation.
using InboundHookFunc = std::function<std::pair<std::any, bool>(const core::Context& ctx, const std::any& view)>;
InboundHookFunc& InboundHook();

}  // namespace contexthook
