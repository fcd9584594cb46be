// Lookups, loading and unloading of locality data files, and the watch task.
#include "production/machine_locality/machinelocality.h"

#include <time.h>


#include "core/ascii.h"
#include "core/component.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "production/machine_locality/clientconfig.h"
#include "production/machine_locality/hostname/classifyhostname.h"
#include "production/machine_locality/logging/early_log.h"
#include "production/machine_locality/prefix/iptools.h"
#include "production/machine_locality/prodhostname/prodhostname.h"
#include "production/machine_locality/proto/locality_schema.h"
#include "util/status/status.h"

namespace machinelocality {
namespace {

namespace mlog = ::machine_locality::logging;
using production::machine_locality::Host;
using production::machine_locality::LocalityMap;

// Kind numbers 0 to 27 have an entry in the client's table.
constexpr int kKindSlots = 28;
// Changed kinds collect in a set between these ticks, so several events for one file within five
// seconds lead to a single reload.
constexpr auto kReloadEvery = std::chrono::seconds(5);
// The length of the idle period: data are dropped at a tick only when no lookup was counted since
// the previous check.
constexpr auto kUnloadEvery = std::chrono::seconds(900);

// The error is never freed, so the references handed out by the functions below stay valid until
// the process ends.
const core::Error& MakeError(status::Code code, const char* message) {
  return *new core::Error(status::Error(code, message));
}
const core::Error& errInvalidKey() {
  static const core::Error& err = MakeError(status::kInvalidArgument, "invalid lookup key");
  return err;
}
const core::Error& errInvalidKindForHost() {
  static const core::Error& err = MakeError(status::kInvalidArgument, "invalid locality kind for host kind");
  return err;
}
const core::Error& errKeyNotFound() {
  static const core::Error& err = MakeError(status::kNotFound, "key not found");
  return err;
}
const core::Error& errUnknownData() {
  static const core::Error& err = MakeError(status::kDataLoss, "unknown data");
  return err;
}

// The kinds that exist for production hosts; no other host kind has any.
bool ValidForProd(LocalityKind kind) {
  static const auto* kinds = new std::set<LocalityKind>{
      production::machine_locality::CLUSTER,         production::machine_locality::CLUSTER_PURPOSE,
      production::machine_locality::CONTINENT,       production::machine_locality::METRO,
      production::machine_locality::BUILDING,        production::machine_locality::BUILDING_TYPE,
      production::machine_locality::EDGE_NODE_TYPE,  production::machine_locality::EDGE_NODE_NAME,
      production::machine_locality::CAMPUS,          production::machine_locality::CLOUD_ZONE,
      production::machine_locality::CLOUD_REGION,    production::machine_locality::CLOUD_UNIVERSE,
      production::machine_locality::PROD_ZONE,       production::machine_locality::PROD_REGION,
      production::machine_locality::FABRIC,          production::machine_locality::COVERAGE_DOMAIN,
      production::machine_locality::FUTURE_CLUSTER,  production::machine_locality::PROD_UNIVERSE,
  };
  return kinds->contains(kind);
}

// "2006-01-02 15:04:05.5 +0000 UTC"; the zero time for none.
std::string TimeText(const std::optional<core::Time>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  const auto since = t->time_since_epoch();
  // Rounding down keeps the fraction non-negative for times before the epoch as well.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const time_t s = static_cast<time_t>(secs.count());
  struct tm tm {};
  gmtime_r(&s, &tm);
  std::string text = core::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = core::Sprintf("%09d", nanos);
    // Nine digits are written first and the trailing zeros cut: 500000000 ns gives ".5" and 6000
    // ns gives ".000006". The non-zero check above guarantees that a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text + " +0000 UTC";
}

// A generation time in its text form.
struct GenTime {
  std::optional<core::Time> t;
  std::string String() const { return TimeText(t); }
};

// The generation time when it is a valid timestamp.
std::optional<core::Time> GenerationTime(const LocalityMap& m) {
  if (!m.has_generation_time()) return std::nullopt;
  const int64_t secs = m.generation_time().seconds();
  const int32_t nanos = m.generation_time().nanos();
  // These are the limits of a protobuf Timestamp, the years 0001 to 9999. A time outside them
  // counts as absent and does not make the load fail.
  if (secs < -62135596800 || secs > 253402300799 || nanos < 0 || nanos >= 1'000'000'000) return std::nullopt;
  return core::Time(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<core::Time::duration>(std::chrono::nanoseconds(nanos));
}

// The cluster of a key: its part before the first "-" when that is a valid
// cluster name, else the cluster of that part read as a production host name.
core::Result<std::string> ClusterFromKey(std::string_view key) {
  // Without a "-", find returns npos and the whole key is the head; "ab12-x-y" gives "ab12".
  const std::string_view head = key.substr(0, key.find('-'));
  if (validation::IsValidClusterName(head)) return std::string(head);
  return prodhostname::NewProdHostname(head).Cluster();
}

Value StringValue(std::string s) {
  Value v;
  v.set_stringval(std::move(s));
  return v;
}

Client*& DefaultSlot() {
  static Client* client = nullptr;
  return client;
}

}  // namespace

const core::Error& ErrInvalidLocalityKind() {
  static const core::Error& err = MakeError(status::kInvalidArgument, "invalid locality kind");
  return err;
}

const core::Error& ErrUnknownLocalityKind() {
  static const core::Error& err =
      MakeError(status::kInvalidArgument, "use of locality kind UNKNOWN is always an error");
  return err;
}

core::Result<LocalityKind> KindForString(std::string_view text) {
  std::string upper(text);
  // Only ASCII letters are raised, independent of the locale, because the enum names are upper
  // case: "cluster" becomes "CLUSTER".
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  LocalityKind kind;
  if (!production::machine_locality::LocalityKind_Parse(upper, &kind)) {
    return ErrInvalidLocalityKind();
  }
  // UNKNOWN is a declared name and parses without error, so it has to be refused separately.
  if (kind == production::machine_locality::UNKNOWN) return ErrUnknownLocalityKind();
  return kind;
}

// The inverse of KindForString. load builds a file's name from this text and watchLoop turns the
// name back into a kind, so the two must stay in step.
core::Result<std::string> StringForKind(LocalityKind kind) {
  if (kind == production::machine_locality::UNKNOWN) return ErrUnknownLocalityKind();
  if (!production::machine_locality::LocalityKind_IsValid(kind)) return ErrInvalidLocalityKind();
  return core::AsciiLower(production::machine_locality::LocalityKind_Name(kind));
}

bool LocalityIsValidForHostName(std::string_view hostname, LocalityKind kind) {
  return classifyhostname::ClassifyHostname(hostname) == Host::PROD && ValidForProd(kind);
}

// The override flag also stops ensureTypeLoaded from comparing the directory with the command-line
// flag, so later flag changes do not affect this client.
ClientOption WithDataDir(std::string dir) {
  return [dir = std::move(dir)](Client& c) {
    c.datadir_ = dir;
    c.datadirOverride_ = true;
  };
}

ClientOption WithReadFile(std::function<core::Result<std::string>(const std::string&)> read) {
  return [read = std::move(read)](Client& c) { c.readFile_ = read; };
}

// Only the address is kept, and the watch task uses it, so the clock must outlive the client.
ClientOption WithClock(Clock& clock) {
  return [&clock](Client& c) { c.clock_ = &clock; };
}

ClientOption WithWatcherFactory(fswatch::Factory factory) {
  return [factory = std::move(factory)](Client& c) { c.watcher_factory_ = factory; };
}

ClientOption WithWatchFromFirstLookup() {
  return [](Client& c) { c.watchFromFirstLookup_ = true; };
}

// Defaults are set first so that the options can replace them; of two options for the same
// setting, the later one wins. The table is sized and the options applied before the watch task
// starts, because that task uses both. A watcher that cannot be created is logged by startWatch
// and is not an error here.
core::Result<std::unique_ptr<Client>> New(std::vector<ClientOption> options) {
  std::unique_ptr<Client> c(new Client);
  c->loaded_.resize(kKindSlots);
  c->datadir_ = clientconfig::DataDir();
  c->clock_ = &RealClock();
  c->readFile_ = [](const std::string& path) { return core::ReadFile(path); };
  c->watcher_factory_ = fswatch::NewInotifyWatcher;
  for (const ClientOption& option : options) option(*c);
  if (!c->watchFromFirstLookup_) c->startWatch();
  return c;
}

// call_once lets concurrent first lookups start just one watcher and one task. The sinks only put
// items into the box under box_mu_ and never take mu_; load and maybeUnloadData call the watcher
// while holding mu_, so a sink that needed it could deadlock.
void Client::startWatch() {
  std::call_once(watchOnce_, [this] {
    Client* self = this;
    core::Result<std::unique_ptr<fswatch::Watcher>> w = watcher_factory_(fswatch::Sinks{
        [self](fswatch::Event e) {
          std::lock_guard lock(self->box_mu_);
          self->events_.push_back(std::move(e));
          self->box_cv_.notify_all();
        },
        [self](core::Error err) {
          std::lock_guard lock(self->box_mu_);
          self->errors_.push_back(std::move(err));
          self->box_cv_.notify_all();
        },
        [self] {
          std::lock_guard lock(self->box_mu_);
          self->closed_ = true;
          self->box_cv_.notify_all();
        }});
    if (w.ok()) {
      std::unique_lock lock(mu_);
      w_ = std::move(*w);
    } else {
      mlog::Errorf("error creating fswatcher: %v", w.error());
    }
    // The task starts even without a watcher, since the idle unloading and the periodic reloads
    // depend on it too.
    watch_task_ = std::jthread([self](std::stop_token stop) { self->watchLoop(stop); });
  });
}

Client::~Client() {
  // The task must be finished before the watcher goes, because its reloads call w_->Add. It is not
  // joinable when startWatch never ran.
  watch_task_.request_stop();
  if (watch_task_.joinable()) watch_task_.join();
  w_.reset();  // its reader still delivers into the box until it is gone
}

void Client::SetUnloadDataIfIdle(bool on) {
  std::unique_lock lock(mu_);
  unloadIfIdle_ = on;
}

bool Client::UnloadDataIfIdle() const {
  std::shared_lock lock(mu_);
  return unloadIfIdle_;
}

bool Client::Loaded(LocalityKind kind) const {
  if (kind < 0 || kind >= kKindSlots) return false;
  std::shared_lock lock(mu_);
  return loaded_[kind].data != nullptr;
}

// The loaded file decides first, by the longest stored prefix of the key; a match on the empty
// prefix counts as none. Only CLUSTER and METRO have a fallback, which derives the answer from the
// key itself. A load error is returned at once, without trying the fallback.
core::Result<Value> Client::Lookup(std::string_view key, LocalityKind kind) {
  core::Result<std::shared_ptr<const Trie>> trie = ensureTypeLoaded(kind);
  if (!trie.ok()) return trie.error();
  const auto [prefix, value] = (*trie)->LongestPrefix(key);
  // The value is copied out while the local shared pointer holds the trie, so an unload or reload
  // at the same moment cannot free it.
  if (!prefix.empty() && value != nullptr) return *value;
  if (kind == production::machine_locality::CLUSTER) {
    core::Result<std::string> cluster = ClusterFromKey(key);
    if (cluster.ok()) return StringValue(*cluster);
  }
  if (kind == production::machine_locality::METRO) {
    core::Result<std::string> cluster = ClusterFromKey(key);
    // The metro is the third to fifth character of the cluster name: "xxabc1" gives "abc". Shorter
    // names than six characters give no metro.
    if (cluster.ok() && cluster->size() >= 6) return StringValue(cluster->substr(2, 3));
  }
  return errKeyNotFound();
}

// Entries of the address kinds are stored under encoded networks, so an address has to be encoded
// before the prefix search. The parser's own error is replaced by the invalid-key error.
core::Result<Value> Client::LookupIP(std::string_view address, LocalityKind kind) {
  core::Result<std::string> key = iptools::ParseIPToEncodedString(address);
  if (!key.ok()) return errInvalidKey();
  return Lookup(*key, kind);
}

core::Result<std::shared_ptr<const Client::Trie>> Client::ensureTypeLoaded(LocalityKind kind) {
  // Numbers outside the table are no kind at all (never an index out of range).
  if (kind < 0 || kind >= kKindSlots) return ErrInvalidLocalityKind();
  if (watchFromFirstLookup_) startWatch();
  std::shared_ptr<const Trie> data;
  bool stale;
  {
    std::shared_lock lock(mu_);
    // Lookups are counted only while idle unloading is on; maybeUnloadData reads the counter and
    // resets it.
    if (unloadIfIdle_) accessCount_.fetch_add(1);
    data = loaded_[kind].data;
    stale = !datadirOverride_ && datadir_ != clientconfig::DataDir();
  }
  if (stale) {
    std::unique_lock lock(mu_);
    const std::string flag_dir = clientconfig::DataDir();
    // Tested again because the lock was released in between: another thread may already have
    // switched the directory.
    if (!datadirOverride_ && datadir_ != flag_dir) {
      datadir_ = flag_dir;
      loaded_[kind] = LoadedFile();
    }
    data = loaded_[kind].data;
  }
  if (data != nullptr) return data;
  // No lock is held here, so two threads may load the same kind at once; the generation time check
  // in load lets the later one reuse the finished trie.
  return load(kind);
}

// Reads the file, checks it and builds a new trie without holding mu_, then swaps it in under the
// exclusive lock. Lookups go on with the old data meanwhile, and any failure leaves the table as
// it was, so a bad reload does not remove data already loaded.
core::Result<std::shared_ptr<const Client::Trie>> Client::load(LocalityKind kind) {
  core::Result<std::string> name = StringForKind(kind);
  if (!name.ok()) return errInvalidKindForHost();
  std::string dir;
  {
    std::shared_lock lock(mu_);
    dir = datadir_;
  }
  // With directory "/data", CLUSTER is read from "/data/cluster.pb". The same path is handed to
  // the watcher.
  const std::string path = core::CleanPath(dir + "/" + core::Sprintf("%s.pb", *name));
  core::Result<std::string> bytes = readFile_(path);
  if (!bytes.ok()) return bytes.error();
  LocalityMap m;
  if (!m.ParseFromString(*bytes)) {
    const core::Error err = core::New("proto: cannot parse invalid wire-format data");
    mlog::Errorf("%s: %v", path, err);
    return err;
  }
  // The kind recorded inside the file must agree with its name, so a file stored under the wrong
  // name is not served.
  if (m.kind() != kind) {
    mlog::Errorf("wrong kind, ignoring: %q", path);
    return errInvalidKindForHost();
  }
  const std::optional<core::Time> gentime = GenerationTime(m);
  {
    std::shared_lock lock(mu_);
    const LoadedFile& current = loaded_[kind];
    // An unchanged generation time means the loaded trie is kept and the new one is not built. Two
    // absent times also compare equal.
    if (current.data != nullptr && current.gentime == gentime) return current.data;
  }
  auto trie = std::make_shared<Trie>();
  const bool by_address =
      kind == production::machine_locality::IP_CLUSTER || kind == production::machine_locality::IP_SATELLITE;
  for (const auto& entry : m.entry()) {
    std::string key = entry.prefix();
    if (by_address) {
      core::Result<std::string> encoded = iptools::ParseIPNetToEncodedString(key);
      if (!encoded.ok()) {
        mlog::Infof("prefix %q parse error: %v", entry.prefix(), encoded.error());
        // One unreadable network drops only its own entry; the rest of the file is still loaded.
        continue;
      }
      key = std::move(*encoded);
    }
    trie->Set(key, entry.value());
  }
  mlog::Debugf("loaded %q @ %v", *name, GenTime{gentime});
  // The table entry and its watch change under one lock, so an unload sees both or neither.
  std::unique_lock lock(mu_);
  loaded_[kind] = LoadedFile{trie, gentime};
  if (w_ != nullptr) {
    static_cast<void>(w_->Add(path));
    watches_.insert(path);
  }
  return std::shared_ptr<const Trie>(trie);
}

// Returns whether the data were dropped. A forced call skips both the setting and the counter.
// Otherwise exchange reads the count and starts a new period: after three lookups the next tick
// keeps the data, and if none follow, the tick after that unloads.
bool Client::maybeUnloadData(bool forced) {
  if (!forced) {
    {
      std::shared_lock lock(mu_);
      if (!unloadIfIdle_) return false;
    }
    if (accessCount_.exchange(0) > 0) return false;
  }
  std::unique_lock lock(mu_);
  // This drops only the client's own references; a lookup still holding a trie can finish with it.
  for (LoadedFile& f : loaded_) f = LoadedFile();
  if (w_ != nullptr) {
    for (const std::string& path : watches_) static_cast<void>(w_->Remove(path));
  }
  watches_.clear();
  return true;
}

// The task sleeps until the nearer of the two deadlines or until a sink fills the box. Events only
// mark kinds in `changed`; the reading is left to the reload tick.
void Client::watchLoop(std::stop_token stop) {
  const core::Time start = clock_->Now();
  core::Time next_reload = start + kReloadEvery;
  core::Time next_unload = start + kUnloadEvery;
  std::set<LocalityKind> changed;
  for (;;) {
    std::deque<fswatch::Event> events;
    std::deque<core::Error> errors;
    bool closed;
    {
      std::unique_lock lock(box_mu_);
      const auto ready = [&] { return !events_.empty() || !errors_.empty() || closed_; };
      if (!ready()) clock_->WaitUntil(box_cv_, lock, std::min(next_reload, next_unload), stop, ready);
      if (stop.stop_requested()) return;
      // The box is emptied by swapping, so the sinks are not blocked while files are read and
      // messages logged below.
      events.swap(events_);
      errors.swap(errors_);
      closed = closed_;
    }
    const core::Time now = clock_->Now();
    // The reload tick first: kinds an unload tick marks are read again at the
    // next one.
    if (now >= next_reload) {
      // Counted from now, not from the missed deadline, so a long delay causes one late tick and
      // no burst of them.
      next_reload = now + kReloadEvery;
      for (const LocalityKind kind : changed) static_cast<void>(load(kind));
      changed.clear();
    }
    if (now >= next_unload) {
      next_unload = now + kUnloadEvery;
      // After an unload the pending marks are dropped, or the next reload tick would bring data
      // straight back. Otherwise every loaded kind is marked, so a change the watcher missed is
      // still picked up.
      if (maybeUnloadData(false)) {
        changed.clear();
      } else {
        std::shared_lock lock(mu_);
        for (int k = 0; k < kKindSlots; ++k) {
          if (loaded_[k].data != nullptr) changed.insert(static_cast<LocalityKind>(k));
        }
      }
    }
    for (const fswatch::Event& e : events) {
      std::string_view base = e.path;
      // "/data/cluster.pb" becomes "cluster". Without a slash, npos + 1 wraps to 0 and the whole
      // name is kept; names that are no kind are skipped.
      base = base.substr(base.rfind('/') + 1);
      base = base.substr(0, base.rfind('.'));
      core::Result<LocalityKind> kind = KindForString(base);
      if (!kind.ok()) continue;
      mlog::Infof("changed: %s (%s)", base, e.op);
      changed.insert(*kind);
    }
    for (const core::Error& err : errors) mlog::Errorf("watcher error: %v", err);
    // Tested last so that errors taken in the same pass are still logged. Since closed_ stays set,
    // the wait would no longer block, and going on would spin.
    if (closed) return;
  }
}

core::Result<Value> Lookup(std::string_view key, LocalityKind kind) {
  // The slot is null until the init has stored the client, so this call must come before the slot
  // is read.
  InitMachineLocality();
  return DefaultSlot()->Lookup(key, kind);
}

core::Result<Value> LookupIP(std::string_view address, LocalityKind kind) {
  InitMachineLocality();
  return DefaultSlot()->LookupIP(address, kind);
}

Client* DefaultInstance() {
  InitMachineLocality();
  return DefaultSlot();
}

void InitMachineLocality() {
  PRENDIX_COMPONENT_INIT("production/machine_locality") {
    // The components this client relies on come first: New reads the data directory from
    // clientconfig, and a failing watcher logs through the early log.
    clientconfig::InitClientConfig();
    machine_locality::logging::InitEarlyLog();
    iptools::InitIptools();
    prodhostname::InitProdHostname();
    production::machine_locality::InitLocalitySchemas();
    static_cast<void>(errUnknownData());
    // Nothing of this program looks a locality up before --version is
    // answered: the default client watches from its first lookup.
    core::Result<std::unique_ptr<Client>> c = New({WithWatchFromFirstLookup()});
    if (!c.ok()) {
      mlog::Errorf("error creating default instance: %v", c.error());
      return;
    }
    (*c)->SetUnloadDataIfIdle(true);
    DefaultSlot() = c->release();  // lives as long as the process
  };
}

}  // namespace machinelocality
