// The machine locality data client: one data file per locality kind, read at
// the first lookup of its kind into a prefix trie, watched for changes and
// re-read on the next reload tick, and dropped again when nobody asked for
// locality data between two unload ticks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "production/machine_locality/clock.h"
#include "production/machine_locality/fswatch.h"
#include "production/machine_locality/init.h"
#include "production/machine_locality/prefix/qp.h"
#include "production/machine_locality/proto/locality_data.pb.h"

namespace machinelocality {

using production::machine_locality::LocalityKind;
using production::machine_locality::Value;

// INVALID_ARGUMENT "invalid locality kind": a number or text that is no kind.
const core::Error& ErrInvalidLocalityKind();
// INVALID_ARGUMENT "use of locality kind UNKNOWN is always an error".
const core::Error& ErrUnknownLocalityKind();

class Client;
using ClientOption = std::function<void(Client&)>;

// A fixed data directory; the flag no longer applies.
ClientOption WithDataDir(std::string dir);
// The whole-file reader (the operating system's by default).
ClientOption WithReadFile(std::function<core::Result<std::string>(const std::string&)> read);
// The tickers' clock (the real clock by default); it must outlive the client.
ClientOption WithClock(Clock& clock);
// The file watcher's maker (inotify by default).
ClientOption WithWatcherFactory(fswatch::Factory factory);
// The watcher and the watch task start with the client's first lookup instead
// of with the client: until a file is loaded there is nothing to watch, reload
// or unload. The tickers count from that start.
ClientOption WithWatchFromFirstLookup();

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value of the longest stored prefix of `key`, with the cluster and
  // metro fallbacks.
  core::Result<Value> Lookup(std::string_view key, LocalityKind kind);
  // The same for an IP address text.
  core::Result<Value> LookupIP(std::string_view address, LocalityKind kind);
  void SetUnloadDataIfIdle(bool on);

  bool UnloadDataIfIdle() const;
  // Whether the kind holds data now.
  bool Loaded(LocalityKind kind) const;
  bool HasWatcher() const {
    std::shared_lock lock(mu_);
    return w_ != nullptr;
  }

 private:
  friend core::Result<std::unique_ptr<Client>> New(std::vector<ClientOption> options);
  friend ClientOption WithDataDir(std::string dir);
  friend ClientOption WithReadFile(std::function<core::Result<std::string>(const std::string&)> read);
  friend ClientOption WithClock(Clock& clock);
  friend ClientOption WithWatcherFactory(fswatch::Factory factory);
  friend ClientOption WithWatchFromFirstLookup();
  using Trie = qp::Trie<Value>;
  struct LoadedFile {
    std::shared_ptr<const Trie> data;
    std::optional<core::Time> gentime;  // none: the zero time
  };

  Client() = default;
  core::Result<std::shared_ptr<const Trie>> ensureTypeLoaded(LocalityKind kind);
  core::Result<std::shared_ptr<const Trie>> load(LocalityKind kind);
  bool maybeUnloadData(bool forced);
  void watchLoop(std::stop_token stop);
  // Makes the watcher and starts the watch task, once.
  void startWatch();

  // Deliveries of the watcher's reader task, taken by the watch task.
  std::mutex box_mu_;
  std::condition_variable_any box_cv_;
  std::deque<fswatch::Event> events_;
  std::deque<core::Error> errors_;
  bool closed_ = false;

  mutable std::shared_mutex mu_;  // guards loaded_, datadir_, watches_, unloadIfIdle_
  std::unique_ptr<fswatch::Watcher> w_;
  std::set<std::string> watches_;
  std::function<core::Result<std::string>(const std::string&)> readFile_;
  std::string datadir_;
  bool datadirOverride_ = false;
  bool unloadIfIdle_ = false;
  std::atomic<int32_t> accessCount_{0};
  Clock* clock_ = nullptr;
  std::vector<LoadedFile> loaded_;
  fswatch::Factory watcher_factory_;
  bool watchFromFirstLookup_ = false;
  std::once_flag watchOnce_;
  std::jthread watch_task_;  // last: stopped before anything it uses goes
};

// A client with its watcher and watch task started (with the first lookup
// under WithWatchFromFirstLookup); never fails.
core::Result<std::unique_ptr<Client>> New(std::vector<ClientOption> options = {});

// Lookups on the default client made at start-up.
core::Result<Value> Lookup(std::string_view key, LocalityKind kind);
core::Result<Value> LookupIP(std::string_view address, LocalityKind kind);
Client* DefaultInstance();

// The kind named by `text` in any letter case.
core::Result<LocalityKind> KindForString(std::string_view text);
// The kind's lower-case name (the name of its data file).
core::Result<std::string> StringForKind(LocalityKind kind);
// Whether a host of this name has locality data of `kind`.
bool LocalityIsValidForHostName(std::string_view hostname, LocalityKind kind);

}  // namespace machinelocality
