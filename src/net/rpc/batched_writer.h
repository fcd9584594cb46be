// The batched socket writer of a wire connection: every thread's frames go
// out through one writer task per connection, whole and in the order they
// were queued, while each caller waits (with a deadline) for its own frame
// only. The frame writer hands it finished frames. A caller that finds the
// list idle first writes what the socket takes at once itself, which spares
// a lone caller the hand-off to the writer task and back; only the writer
// task ever waits for room on the socket.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "net/rpc/wire_message.h"

namespace rpc {

// The connection's watched stream writer: writes all of the bytes unless an
// error stops it. Called by the writer task only, one frame per call.
using socketWriter = std::function<std::pair<size_t, core::Error>(std::span<const uint8_t>)>;

// The caller stopped waiting before the writer task took its frame: the
// frame is never written.
const core::Error& errTimeoutWaitingToWrite();  // "timeout waiting to write"
// The caller stopped waiting while its frame was being written: the writer
// task still writes the rest, so the stream stays whole.
const core::Error& errTimeoutWhileWriting();  // "timeout while writing"

// One queued frame. Guarded by the list's lock except `done`.
struct writeTicket {
  core::Signal done;
  bool started = false;
  bool timeout = false;
  // The caller wrote the start of `pkt` itself; the writer task writes
  // what is left of it even after the caller stopped waiting.
  bool ownStart = false;
  uint8_t refcnt = 0;
  // Queued by a caller that does not wait (counted until written).
  bool unawaited = false;
  std::span<const uint8_t> pkt;
  // The storage of `pkt` when the list owns it: a copy for a caller that
  // does not wait, or the caller's buffer after it stopped waiting during
  // the write.
  buffer hold;
  socketWriter w;
  core::Error err;
  core::Context ctx = core::Context::Background();
  writeTicket* next = nullptr;
};

// One per wire connection. The writer task is a thread of the list, started
// with the first frame and sleeping while the list is idle; at most one
// socket write runs at a time and none under the list's lock.
class writerList {
 public:
  writerList() = default;
  writerList(const writerList&) = delete;
  writerList& operator=(const writerList&) = delete;
  ~writerList();

  // Queues `bytes` and waits until they are written, the deadline signal
  // fires (none: no deadline) or `ctx` is done. `storage` (or none) is the
  // buffer the bytes live in: when the caller stops waiting while the bytes
  // are being written, the list takes it over until the write ends and
  // leaves `storage` absent; otherwise the bytes are not read after the
  // call returns. `now` (or none) writes without waiting for room on the
  // socket (the count written, an error only when one stopped it): on an
  // idle list the caller writes through it first and queues only the rest.
  core::Error Write(const core::Context& ctx, const socketWriter& w, std::span<const uint8_t> bytes,
                    const core::Signal* deadlineDone, buffer* storage = nullptr, const socketWriter* now = nullptr);
  // Queues a copy of `bytes` and returns at once; the result of the write
  // is lost.
  void EnqueueWrite(const socketWriter& w, std::span<const uint8_t> bytes);
  // The common routine: with `earlyReturn` the bytes are copied and the
  // call does not wait.
  core::Error write(const core::Context& ctx, const socketWriter& w, std::span<const uint8_t> bytes,
                    const core::Signal* deadlineDone, bool earlyReturn, buffer* storage,
                    const socketWriter* now = nullptr);

  // Stops the writer task once the queued frames are written (or failed;
  // close the socket first so a blocked write returns) and waits until it
  // ended, also when another close joins it; from the writer task itself it
  // does not wait. Writes that have not queued their frame when it begins
  // fail with "use of closed network connection" and start no task.
  void close();

  // Frames queued by callers that do not wait and not written yet.
  size_t unawaited();

  // Tickets allocated so far (recycled ones are reused, never freed).
  size_t ticketsForTest();

 private:
  writeTicket* newTicket(std::unique_lock<std::mutex>& lock);
  void unref(writeTicket* t);
  // The caller of head ticket `t` writes through `now`; true when nothing
  // is left for the writer task (the result in `err`).
  bool writeOwnStart(std::unique_lock<std::mutex>& lock, writeTicket* t, const socketWriter& now, core::Error& err);
  // Waits for ticket `t` of this caller as `write` says.
  core::Error await(std::unique_lock<std::mutex>& lock, writeTicket* t, const core::Context& ctx,
                    const core::Signal* deadlineDone, buffer* storage);
  // The writer task: one batch per busy period.
  void run();
  void writeBatch(std::unique_lock<std::mutex>& lock);

  std::mutex mu;
  writeTicket* head = nullptr;
  writeTicket* tail = nullptr;
  writeTicket* free = nullptr;
  std::vector<std::unique_ptr<writeTicket>> tickets_;
  std::condition_variable busy_;
  bool closed_ = false;
  // The head ticket's caller is writing it: the writer task waits.
  bool callerWriting_ = false;
  size_t unawaited_ = 0;
  // Started under mu with the first frame, never after closed_ is set; the
  // first close moves it out and joins it.
  std::thread task_;              // under mu
  std::thread::id taskID_;        // under mu: the writer task's, once started
  // Closed once no writer task runs any more (none started, or joined):
  // what a close waits for when another one joins the task.
  core::Signal taskEnded_;
};

}  // namespace rpc
