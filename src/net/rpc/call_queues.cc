// The call's event queue and the legacy stream's message queue.
#include "net/rpc/call_queues.h"

#include <google/protobuf/message.h>

#include <utility>

namespace rpc {
namespace {

// Appends `e` to `list`. When the storage is full the unread entries move
// into fresh storage first, so read-and-dropped slots do not pile up: the
// storage holds at most twice what is unread.
template <typename T>
void appendCompacting(std::vector<T>& list, size_t& read, T e) {
  if (list.size() == list.capacity() && read > 0) {
    std::vector<T> fresh;
    fresh.reserve(2 * (list.size() - read + 1));
    for (size_t i = read; i < list.size(); ++i) fresh.push_back(std::move(list[i]));
    list = std::move(fresh);
    read = 0;
  }
  list.push_back(std::move(e));
}

// Takes the entry at `read`; empties the list once every entry is taken.
template <typename T>
T takeNext(std::vector<T>& list, size_t& read) {
  T e = std::move(list[read]);
  list[read] = T();
  if (++read == list.size()) {
    list.clear();
    read = 0;
  }
  return e;
}

// Returns the buffer of the frame an event carries to its pool.
void releaseFrame(clientEvent& e) { msgfree(e.readReq.msg); }

}  // namespace

clientEvent::clientEvent(clientEvent&& other) noexcept { *this = std::move(other); }

clientEvent& clientEvent::operator=(clientEvent&& other) noexcept {
  if (this == &other) return *this;
  const bool ownHeader = other.readReq.hdr == &other.resp;
  kind = other.kind;
  readReq = std::move(other.readReq);
  resp = std::move(other.resp);
  err = std::move(other.err);
  nc = other.nc;
  status = std::move(other.status);
  if (ownHeader) readReq.hdr = &resp;
  return *this;
}

void eventQueue::push(clientEvent e) {
  std::unique_lock lock(mu);
  if (broken) {
    lock.unlock();
    releaseFrame(e);
    return;
  }
  appendCompacting(list, read, std::move(e));
  cv.notify_one();
}

clientEvent eventQueue::pop() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return read != list.size(); });
  return takeNext(list, read);
}

void eventQueue::clear(eventQueue* q) {
  if (q == nullptr) return;
  std::vector<clientEvent> unread;
  {
    std::lock_guard lock(q->mu);
    q->broken = true;
    for (size_t i = q->read; i < q->list.size(); ++i) unread.push_back(std::move(q->list[i]));
    q->list.clear();
    q->read = 0;
  }
  for (clientEvent& e : unread) releaseFrame(e);
}

size_t eventQueue::unreadForTest() {
  std::lock_guard lock(mu);
  return list.size() - read;
}

void protoMessageQueue::push(std::unique_ptr<google::protobuf::Message> m) {
  std::lock_guard lock(mu);
  appendCompacting(list, read, std::move(m));
  cv.notify_one();
}

std::unique_ptr<google::protobuf::Message> protoMessageQueue::pop() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return read != list.size(); });
  return takeNext(list, read);
}

}  // namespace rpc
