// The batched socket writer: callers queue tickets under one short lock
// hold; the connection's writer thread writes them in order.
#include "net/rpc/batched_writer.h"

#include <array>
#include <cstring>

#include "core/context_done.h"
#include "net/rpc/holds.h"
#include "net/rpc/socket.h"

namespace rpc {

const core::Error& errTimeoutWaitingToWrite() {
  static const core::Error& err = *new core::Error(core::New("timeout waiting to write"));
  return err;
}

const core::Error& errTimeoutWhileWriting() {
  static const core::Error& err = *new core::Error(core::New("timeout while writing"));
  return err;
}

writerList::~writerList() { close(); }

core::Error writerList::Write(const core::Context& ctx, const socketWriter& w, std::span<const uint8_t> bytes,
                              const core::Signal* deadlineDone, buffer* storage, const socketWriter* now) {
  return write(ctx, w, bytes, deadlineDone, false, storage, now);
}

void writerList::EnqueueWrite(const socketWriter& w, std::span<const uint8_t> bytes) {
  write(core::Context::Background(), w, bytes, nullptr, true, nullptr);
}

core::Error writerList::write(const core::Context& ctx, const socketWriter& w, std::span<const uint8_t> bytes,
                              const core::Signal* deadlineDone, bool earlyReturn, buffer* storage,
                              const socketWriter* now) {
  if (bytes.empty()) return {};
  if ((deadlineDone != nullptr && deadlineDone->Closed()) || ctx.Done()) return errTimeoutWaitingToWrite();

  holdPoint()("writer list takes a frame");
  std::unique_lock lock(mu);
  if (closed_) return netSocket::ErrClosed();
  writeTicket* t = newTicket(lock);
  // A new ticket is made with the lock let go: a close meanwhile may have
  // found no writer task and returned, so nothing may start one now.
  if (closed_) {
    t->next = free;
    free = t;
    return netSocket::ErrClosed();
  }
  if (earlyReturn) {
    t->unawaited = true;
    ++unawaited_;
    t->hold = buffer::make(bytes.size(), bytes.size());
    std::memcpy(t->hold.data(), bytes.data(), bytes.size());
    t->pkt = t->hold.bytes();
  } else {
    t->pkt = bytes;
  }
  t->w = w;
  t->done = core::Signal();
  t->ctx = ctx;
  // Held by the writer task and by this caller; each releases with unref
  // as its last act on the ticket, and the last release frees it.
  t->refcnt += 2;
  if (tail == nullptr) {
    head = tail = t;
    if (!task_.joinable()) {
      task_ = std::thread([this] { run(); });
      taskID_ = task_.get_id();
    }
    core::Error err;
    if (now != nullptr && !earlyReturn && writeOwnStart(lock, t, *now, err)) return err;
    busy_.notify_one();
  } else {
    tail->next = t;
    tail = t;
  }

  if (earlyReturn) {
    unref(t);
    return {};
  }
  return await(lock, t, ctx, deadlineDone, storage);
}

bool writerList::writeOwnStart(std::unique_lock<std::mutex>& lock, writeTicket* t, const socketWriter& now,
                               core::Error& err) {
  // Callers arriving meanwhile queue behind `t`; the writer task leaves the
  // list alone until this write returns.
  callerWriting_ = true;
  const std::span<const uint8_t> pkt = t->pkt;
  lock.unlock();
  holdPoint()("writer list's caller writes its frame");
  auto [n, failed] = now(pkt);
  lock.lock();
  callerWriting_ = false;
  if (n == 0 && !failed) return false;  // nothing went out: queued as any frame
  t->started = true;
  t->ownStart = true;
  t->pkt = pkt.subspan(n);
  busy_.notify_one();
  if (!t->pkt.empty() && !failed) return false;
  // Done: the writer task skips the empty head and writes the frames queued
  // behind it; with none the list is idle again.
  t->pkt = {};
  if (t->next == nullptr) {
    head = tail = nullptr;
    unref(t);
  }
  unref(t);
  err = std::move(failed);
  return true;
}

core::Error writerList::await(std::unique_lock<std::mutex>& lock, writeTicket* t, const core::Context& ctx,
                              const core::Signal* deadlineDone, buffer* storage) {
  const core::Signal done = t->done;
  lock.unlock();

  std::array<core::Signal, 3> signals{done, core::DoneSignal(ctx), core::Signal()};
  size_t count = 2;
  if (deadlineDone != nullptr) signals[count++] = *deadlineDone;
  const size_t first = core::WaitFirst(std::span<const core::Signal>(signals.data(), count));

  lock.lock();
  if (first == 0) {
    core::Error err = std::move(t->err);
    unref(t);
    return err;
  }
  t->timeout = true;
  const bool started = t->started;
  // The rest of a frame its caller began still goes out from the storage.
  if (!t->ownStart) t->pkt = {};
  if (started && storage != nullptr) t->hold = std::move(*storage);
  unref(t);
  return started ? errTimeoutWhileWriting() : errTimeoutWaitingToWrite();
}

writeTicket* writerList::newTicket(std::unique_lock<std::mutex>& lock) {
  if (free != nullptr) {
    writeTicket* t = free;
    free = t->next;
    t->next = nullptr;
    return t;
  }
  lock.unlock();
  holdPoint()("writer list makes a ticket");
  auto fresh = std::make_unique<writeTicket>();
  lock.lock();
  writeTicket* t = fresh.get();
  tickets_.push_back(std::move(fresh));
  return t;
}

void writerList::unref(writeTicket* t) {
  if (--t->refcnt != 0) return;
  if (t->unawaited) --unawaited_;
  t->unawaited = false;
  t->started = false;
  t->timeout = false;
  t->ownStart = false;
  t->pkt = {};
  t->hold.reset();
  t->w = nullptr;
  t->err = {};
  t->ctx = core::Context::Background();
  t->next = free;
  free = t;
}

void writerList::run() {
  holdPoint()("writer task starts");
  std::unique_lock lock(mu);
  for (;;) {
    busy_.wait(lock, [&] { return (head != nullptr && !callerWriting_) || (head == nullptr && closed_); });
    if (head == nullptr) return;
    writeBatch(lock);
  }
}

void writerList::writeBatch(std::unique_lock<std::mutex>& lock) {
  writeTicket* h = head;
  // A head its caller began is written on (what is left of it) whether or
  // not the caller still waits; a head its caller wrote whole is skipped.
  if (h->ownStart ? !h->pkt.empty() : !h->timeout) {
    h->started = true;
    const std::span<const uint8_t> pkt = h->pkt;
    const socketWriter& w = h->w;
    lock.unlock();
    core::Error err = w(pkt).second;
    lock.lock();
    h->err = std::move(err);
    h->done.Close();
  }
  while (h->next != nullptr) {
    writeTicket* n = h->next;
    h->next = n->next;
    if (n->next == nullptr) tail = h;
    n->next = nullptr;
    if (n->timeout) {
      unref(n);
      continue;
    }
    n->started = true;
    const std::span<const uint8_t> pkt = n->pkt;
    const socketWriter& w = n->w;
    lock.unlock();
    core::Error err = w(pkt).second;
    lock.lock();
    if (!n->timeout) {
      n->err = std::move(err);
      n->done.Close();
    }
    unref(n);
  }
  head = tail = nullptr;
  unref(h);
}

void writerList::close() {
  std::thread task;
  core::Signal ended;
  {
    std::lock_guard lock(mu);
    closed_ = true;
    busy_.notify_one();
    // The writer task cannot wait for its own end: a later close (the
    // list's destruction at the latest) joins it.
    if (taskID_ == std::this_thread::get_id()) return;
    ended = taskEnded_;
    // No task was started, and none starts once closed_ is set.
    if (taskID_ == std::thread::id()) ended.Close();
    task = std::move(task_);
  }
  holdPoint()("writer list's close joins its task");
  if (!task.joinable()) {
    // Another close joins the task (or none was started).
    ended.Wait();
    return;
  }
  task.join();
  ended.Close();
}

size_t writerList::unawaited() {
  std::lock_guard lock(mu);
  return unawaited_;
}

size_t writerList::ticketsForTest() {
  std::lock_guard lock(mu);
  return tickets_.size();
}

}  // namespace rpc
