// The inotify watcher and its reader task.
#include "production/machine_locality/fswatch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/syserror.h"

namespace fswatch {
namespace {

// Reports changes to single watched files from a reader thread. Add and Remove keep a map from
// watch descriptor to path, shared with the reader under mu_; the reader polls, splits each read
// into events, looks up the path and calls the sinks without holding mu_. Destruction signals the
// eventfd, joins the reader and only then closes both descriptors, so the closed sink has run
// before the destructor returns.
constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

std::string OpText(uint32_t mask) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {IN_MODIFY, "WRITE"},        {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_ATTRIB, "CHMOD"},
      {IN_MOVE_SELF, "RENAME"},    {IN_DELETE_SELF, "REMOVE"},
  };
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if (!(mask & bit)) continue;
    if (!text.empty()) text += "|";
    text += name;
  }
  return text;
}

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int fd, int stop_fd, Sinks sinks) : fd_(fd), stop_fd_(stop_fd), sinks_(std::move(sinks)) {
    reader_ = std::thread([this] { Read(); });
  }
  ~InotifyWatcher() override {
    const uint64_t one = 1;
    static_cast<void>(::write(stop_fd_, &one, sizeof one));
    reader_.join();
    ::close(fd_);
    ::close(stop_fd_);
  }

  core::Error Add(const std::string& path) override {
    // inotify hands back the existing descriptor for a file it already watches, so a second name
    // for the same file replaces the first in the map.
    const int wd = inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return core::PathError("inotify_add_watch", path, errno);
    std::lock_guard lock(mu_);
    paths_[wd] = path;
    return core::Error();
  }

  core::Error Remove(const std::string& path) override {
    // One path can have several descriptors, for example when the file was replaced and added
    // again before the old watch was dropped. The entries go before the kernel calls, so events
    // still queued for them find no path and are discarded.
    std::vector<int> wds;
    {
      std::lock_guard lock(mu_);
      for (auto it = paths_.begin(); it != paths_.end();) {
        if (it->second == path) {
          wds.push_back(it->first);
          it = paths_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (wds.empty()) return core::Errorf("can't remove non-existent inotify watch for: %s", path);
    core::Error first;
    for (const int wd : wds) {
      if (inotify_rm_watch(fd_, wd) != 0 && !first) first = core::PathError("inotify_rm_watch", path, errno);
    }
    return first;
  }

 private:
  // Waits on the inotify descriptor and the stop descriptor together: a stop
  // request ends the task at once, never behind a blocking read.
  void Read() {
    alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sinks_.error(core::PathError("poll", "", errno));
        break;
      }
      // Looked at before the inotify descriptor, so a stop leaves pending events unread.
      if (fds[1].revents != 0) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (len < 0) {
        sinks_.error(core::PathError("read", "inotify", errno));
        break;
      }
      for (ssize_t at = 0; at < len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        // An event is its header plus len name bytes, padding included; the next one starts after
        // both.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        Deliver(*ev);
      }
    }
    sinks_.closed();
  }

  void Deliver(const struct inotify_event& ev) {
    // An overflow belongs to no single watch, so it has to be handled before the descriptor
    // lookup, which would drop it.
    if (ev.mask & IN_Q_OVERFLOW) {
      sinks_.error(core::New("inotify queue overflow"));
      return;
    }
    std::string path;
    {
      std::lock_guard lock(mu_);
      const auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return;
      path = it->second;
      if (ev.mask & IN_IGNORED) {
        paths_.erase(it);  // the kernel dropped the watch (file gone)
      }
    }
    const std::string op = OpText(ev.mask);
    // A mask with no bit from the table, such as IN_IGNORED alone, gives an empty text and is not
    // delivered.
    if (!op.empty()) sinks_.event({std::move(path), op});
  }

  const int fd_;
  const int stop_fd_;
  const Sinks sinks_;
  std::mutex mu_;
  std::map<int, std::string> paths_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace

core::Result<std::unique_ptr<Watcher>> NewInotifyWatcher(Sinks sinks) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return core::PathError("inotify_init1", "", errno);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return core::PathError("eventfd", "", err);
  }
  return std::unique_ptr<Watcher>(new InotifyWatcher(fd, stop_fd, std::move(sinks)));
}

}  // namespace fswatch
