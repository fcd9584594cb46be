// The locality client over fixture files in a temporary directory: lookups and
// fallbacks, kinds, the data directory from the option and from the flag, and
// the watch task driven by a manual clock and real file events.
#include "production/machine_locality/machinelocality.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/log/verbosity.h"
#include "core/fileutil.h"
#include "core/temp_dir.h"
#include "production/machine_locality/logging/early_log.h"
#include "production/testing/log_capture.h"

namespace machinelocality {
namespace {

namespace pml = production::machine_locality;
using production::testing::LogCapture;

// Writes serialized locality maps into a temporary directory, points clients at it through an
// option or the flag, and compares lookup results as plain text. The reload test drives a manual
// clock: a file changes, the test waits for the watcher's log record, and only then advances the
// clock to the next tick. The flag, the log capture and the verbosity belong to the whole process,
// so whoever changes them sets them back or empties them before other checks depend on them.
struct Entry {
  std::string prefix;
  std::optional<std::string> value;  // none: an entry without a value
};

// The kind is written into the map itself and is not tied to a file name, so a test can store a
// metro map as continent.pb. Leaving out `gen` or an entry's value leaves that field absent in the
// message, which is not the same as storing zero or an empty string.
std::string Map(LocalityKind kind, const std::vector<Entry>& entries, std::optional<int64_t> gen = std::nullopt) {
  pml::LocalityMap m;
  m.set_kind(kind);
  if (gen) m.mutable_generation_time()->set_seconds(*gen);
  for (const Entry& e : entries) {
    pml::PrefixMap* p = m.add_entry();
    p->set_prefix(e.prefix);
    if (e.value) p->mutable_value()->set_stringval(*e.value);
  }
  return m.SerializeAsString();
}

std::unique_ptr<Client> Make(std::vector<ClientOption> options = {}) { return New(std::move(options)).value(); }

// Folds value and error into one string so that a single comparison covers both. An entry without
// a value reads as "", the protobuf default, and so looks the same here as a stored empty string.
std::string Text(const core::Result<Value>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  return r->stringval();
}

class LocalityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(core::Now());  // the clock slot outlives the exit hooks
    InitMachineLocality();
    tmp_ = std::make_unique<core::TempDir>("machinelocality_test");
    dir_ = tmp_->path();
    // Drops records left by earlier tests or by initialization, since several tests compare the
    // complete list of messages.
    LogCapture::Get().Take();
  }
  void TearDown() override {
    // The flag outlives the test. Without the reset a later client would look in the removed
    // temporary directory, and the default client test, which expects the /etc path in its errors,
    // would depend on test order.
    ASSERT_TRUE(flag::Set("machine_locality_data_dir", "/etc/velmor/locality").ok());
    tmp_.reset();
  }
  void Write(const std::string& dir, const std::string& file, const std::string& bytes) {
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the bytes are on file when
    // Write returns. Truncating keeps the same inode, which is what makes this a rewrite in place
    // for a watcher rather than a replacement.
    std::ofstream(dir + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
  }
  void Write(const std::string& file, const std::string& bytes) { Write(dir_, file, bytes); }

  std::unique_ptr<core::TempDir> tmp_;
  std::string dir_;
  // Makes logging count as initialized for the length of each test, so records reach the capture
  // at once and are not held in the early buffer.
  core::Replaceable<bool()>::Scoped initialized_{machine_locality::logging::InitializedOp(), [] { return true; }};
};

// Relies on the flag's default directory and on a machine that has neither data file there.
TEST_F(LocalityTest, DefaultClientOnAWorkstation) {
  Client* c = DefaultInstance();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->UnloadDataIfIdle());
  EXPECT_EQ(Text(Lookup("abc12", pml::CLUSTER)), "error: open /etc/velmor/locality/cluster.pb: no such file or directory");
  EXPECT_EQ(Text(LookupIP("10.1.2.3", pml::IP_CLUSTER)),
            "error: open /etc/velmor/locality/ip_cluster.pb: no such file or directory");
  // Failed lookups must leave nothing loaded. The loop also passes numbers that are no kind, such
  // as 4, for which Loaded has to answer false.
  for (int k = 0; k < 28; ++k) EXPECT_FALSE(c->Loaded(static_cast<LocalityKind>(k))) << k;
  for (const char* file : {"production/machine_locality/proto/machine_locality_public.proto",
                           "production/machine_locality/proto/locality_data.proto"}) {
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file), nullptr) << file;
  }
}

TEST_F(LocalityTest, KindsAndTheirNames) {
  EXPECT_EQ(*KindForString("Cluster"), pml::CLUSTER);
  EXPECT_EQ(*KindForString("prod_universe"), pml::PROD_UNIVERSE);
  EXPECT_EQ(KindForString("unknown").error(), ErrUnknownLocalityKind());
  EXPECT_EQ(KindForString("nonsense").error(), ErrInvalidLocalityKind());
  EXPECT_EQ(KindForString("shard").error(), ErrInvalidLocalityKind());
  EXPECT_EQ(*StringForKind(pml::IP_CLUSTER), "ip_cluster");
  EXPECT_EQ(StringForKind(pml::UNKNOWN).error(), ErrUnknownLocalityKind());
  // 4 lies inside the numeric range of the kinds but names none of them, so a range check alone
  // would not catch it.
  EXPECT_EQ(StringForKind(static_cast<LocalityKind>(4)).error(), ErrInvalidLocalityKind());
  EXPECT_EQ(ErrUnknownLocalityKind().Message(),
            "generic::invalid_argument: use of locality kind UNKNOWN is always an error");
  EXPECT_TRUE(LocalityIsValidForHostName("abc12", pml::PROD_UNIVERSE));
  EXPECT_FALSE(LocalityIsValidForHostName("abc12", pml::IP_CLUSTER));
  EXPECT_FALSE(LocalityIsValidForHostName("my-workstation", pml::CLUSTER));
}

// The rows of one client reading `dir`.
void LookupRows(Client& c, const std::string& dir) {
  EXPECT_EQ(Text(c.Lookup("abc12", pml::UNKNOWN)), "error: generic::invalid_argument: invalid locality kind for host kind");
  // -1 and 28 fall outside the range and must give exactly the invalid-kind error. For 4, a gap
  // inside the range, the rows only require that the lookup fails.
  for (int k : {-1, 28, 4}) {
    const core::Result<Value> r = c.Lookup("abc12", static_cast<LocalityKind>(k));
    ASSERT_FALSE(r.ok());
    if (k != 4) {
      EXPECT_EQ(r.error(), ErrInvalidLocalityKind()) << k;
    }
  }
  // Cluster entries without a generation time; the longest prefix wins.
  EXPECT_EQ(Text(c.Lookup("abc12.example", pml::CLUSTER)), "abc12-value");
  // "ab99" is not covered by "abc12", so the shorter entry "ab" answers.
  EXPECT_EQ(Text(c.Lookup("ab99", pml::CLUSTER)), "ab-value");
  // No stored entry is a prefix of "zz-x", so the answer is the part before the dash.
  EXPECT_EQ(Text(c.Lookup("zz-x", pml::CLUSTER)), "zz");  // fallback: a valid cluster name
  // The entry "empty" matches, so the result is a success with an empty text and neither the
  // fallback nor a not-found error.
  EXPECT_EQ(Text(c.Lookup("empty1", pml::CLUSTER)), "");  // an entry without a value
  // Metro: no entries; the fallback needs a cluster of six letters or more.
  EXPECT_EQ(Text(c.Lookup("xxabcd-x1", pml::METRO)), "abc");
  EXPECT_EQ(Text(c.Lookup("abc12.example", pml::METRO)), "error: generic::not_found: key not found");
  // A file of the wrong kind.
  LogCapture::Get().Take();
  EXPECT_EQ(Text(c.Lookup("abc12", pml::CONTINENT)),
            "error: generic::invalid_argument: invalid locality kind for host kind");
  EXPECT_EQ(LogCapture::Get().TakeMessages(),
            std::vector<std::string>{"wrong kind, ignoring: \"" + dir + "/continent.pb\""});
  // A file rejected for its kind must not count as loaded.
  EXPECT_FALSE(c.Loaded(pml::CONTINENT));
  // Address ranges.
  EXPECT_EQ(Text(c.LookupIP("300.1.1.1", pml::IP_CLUSTER)), "error: generic::invalid_argument: invalid lookup key");
  EXPECT_EQ(Text(c.LookupIP("10.1.2.3", pml::IP_CLUSTER)), "ten");
  EXPECT_EQ(LogCapture::Get().TakeMessages(),
            std::vector<std::string>{
                "prefix \"10.0.0.0/33\" parse error: generic::invalid_argument: invalid address"});
  // An IPv4-mapped IPv6 address is encoded as its last four bytes, so it finds the IPv4 range.
  EXPECT_EQ(Text(c.LookupIP("::ffff:10.9.9.9", pml::IP_CLUSTER)), "ten");
  EXPECT_EQ(Text(c.LookupIP("11.0.0.1", pml::IP_CLUSTER)), "error: generic::not_found: key not found");
  // An unparsable file is logged with its path.
  EXPECT_EQ(Text(c.Lookup("x", pml::FABRIC)), "error: proto: cannot parse invalid wire-format data");
  EXPECT_EQ(LogCapture::Get().TakeMessages(),
            std::vector<std::string>{dir + "/fabric.pb: proto: cannot parse invalid wire-format data"});
}

// Both halves run the same rows on a client of their own. LookupRows expects the load messages,
// which appear when a file is read, so it needs a client that has loaded nothing yet.
TEST_F(LocalityTest, LookupsThroughTheOptionAndThroughTheFlag) {
  Write("cluster.pb", Map(pml::CLUSTER, {{"ab", "ab-value"}, {"abc12", "abc12-value"}, {"empty", std::nullopt}}));
  Write("metro.pb", Map(pml::METRO, {}));
  // Holds a metro map under the continent name on purpose, for the wrong-kind row.
  Write("continent.pb", Map(pml::METRO, {{"a", "b"}}));
  Write("ip_cluster.pb", Map(pml::IP_CLUSTER, {{"10.0.0.0/8", "ten"}, {"10.0.0.0/33", "bad"}}));
  // 0xff has the varint continuation bit set and no byte follows it, so the message cannot be
  // parsed.
  Write("fabric.pb", "\xff");
  {
    SCOPED_TRACE("option");
    std::unique_ptr<Client> c = Make({WithDataDir(dir_)});
    LookupRows(*c, dir_);
  }
  {
    SCOPED_TRACE("flag");
    ASSERT_TRUE(flag::Set("machine_locality_data_dir", dir_).ok());
    std::unique_ptr<Client> c = Make();
    LookupRows(*c, dir_);
  }
}

TEST_F(LocalityTest, AFlagChangeReachesTheKindLookedUpNext) {
  const std::string other = dir_ + "/other";
  Write("cluster.pb", Map(pml::CLUSTER, {{"abc12", "old-cluster"}}));
  Write("metro.pb", Map(pml::METRO, {{"abc12", "old-metro"}}));
  Write(other, "cluster.pb", Map(pml::CLUSTER, {{"abc12", "new-cluster"}}));
  Write(other, "metro.pb", Map(pml::METRO, {{"abc12", "new-metro"}}));
  // A client made before flag parsing still holds the default directory.
  std::unique_ptr<Client> c = Make();
  // The client already exists here, so this shows that the flag is consulted at lookup time and
  // not just at construction.
  ASSERT_TRUE(flag::Set("machine_locality_data_dir", dir_).ok());
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "old-cluster");
  EXPECT_EQ(Text(c->Lookup("abc12", pml::METRO)), "old-metro");
  ASSERT_TRUE(flag::Set("machine_locality_data_dir", other).ok());
  // The order of these two lookups matters. The first one after the change picks up the new
  // directory and reloads its own kind only; metro, asked second, still answers from what it had
  // loaded.
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "new-cluster");
  EXPECT_EQ(Text(c->Lookup("abc12", pml::METRO)), "old-metro");  // kept until reloaded or unloaded

  // A load is recorded at verbosity 1 with the data's generation time.
  Write(other, "building.pb", Map(pml::BUILDING, {{"abc12", "b"}}, 1'700'000'000));
  LogCapture::Get().Take();
  // Raised for this one lookup and lowered again before the check, because other tests compare
  // exact message lists and would see extra load records.
  ASSERT_TRUE(logging::SetVerbosity("1").ok());
  EXPECT_EQ(Text(c->Lookup("abc12", pml::BUILDING)), "b");
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
  EXPECT_EQ(LogCapture::Get().TakeMessages(),
            std::vector<std::string>{"loaded \"building\" @ 2023-11-14 22:13:20 +0000 UTC"});
}

// Records what the client asks of its watcher and passes it on to inotify.
class RecordingWatcher final : public fswatch::Watcher {
 public:
  // Takes over the real watcher but only borrows `calls`, which must outlive the client that owns
  // this object.
  RecordingWatcher(std::unique_ptr<fswatch::Watcher> real, std::vector<std::string>& calls)
      : real_(std::move(real)), calls_(calls) {}
  core::Error Add(const std::string& path) override {
    // Noted before the call is passed on, so a request that inotify refuses is still recorded.
    calls_.push_back("add " + path);
    return real_->Add(path);
  }
  core::Error Remove(const std::string& path) override {
    calls_.push_back("remove " + path);
    return real_->Remove(path);
  }

 private:
  std::unique_ptr<fswatch::Watcher> real_;
  std::vector<std::string>& calls_;
};

TEST_F(LocalityTest, WatchedFilesAreReadAgainAtTheReloadTick) {
  // The clock, `calls` and `reads` are declared before the client and so destroyed after it. The
  // client's watch task may use all three until the client's destructor has stopped it.
  ManualClock clock;
  std::vector<std::string> calls;  // written by the watch task only while Advance waits
  int reads = 0;
  Write("cluster.pb", Map(pml::CLUSTER, {{"abc12", "one"}}, 1));
  std::unique_ptr<Client> c = Make({WithDataDir(dir_), WithClock(clock),
                                    WithReadFile([&](const std::string& path) {
                                      // Counts reads from first lookups and from reload ticks
                                      // alike, which lets the test tell a file that was read from
                                      // one that was left alone.
                                      ++reads;
                                      return core::ReadFile(path);
                                    }),
                                    WithWatcherFactory([&](fswatch::Sinks sinks)
                                                           -> core::Result<std::unique_ptr<fswatch::Watcher>> {
                                      core::Result<std::unique_ptr<fswatch::Watcher>> real =
                                          fswatch::NewInotifyWatcher(std::move(sinks));
                                      if (!real.ok()) return real.error();
                                      return std::unique_ptr<fswatch::Watcher>(
                                          new RecordingWatcher(std::move(*real), calls));
                                    })});
  // A client made with New starts with idle unloading off, and the last part of this test needs it
  // on.
  c->SetUnloadDataIfIdle(true);
  ASSERT_TRUE(c->HasWatcher());
  const std::string path = dir_ + "/cluster.pb";
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "one");
  // The watch is placed on the file, not on its directory, and only once a lookup has loaded it.
  EXPECT_EQ(calls, std::vector<std::string>{"add " + path});

  // Rewritten in place: read again at the next reload tick after the event.
  LogCapture::Get().Take();
  Write("cluster.pb", Map(pml::CLUSTER, {{"abc12", "two"}}, 2));
  // Waits until the event has been delivered. Advancing the clock earlier could let the reload
  // tick pass before the client knows of the change.
  ASSERT_TRUE(LogCapture::Get().WaitFor("CLOSE_WRITE)"));
  // The event by itself changes nothing; the old data answers until the tick.
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "one");
  // Advance waits for the watch task to handle the tick, so the next lookup cannot race with the
  // reload.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "two");

  // Replaced by a rename.
  LogCapture::Get().Take();
  Write("cluster.new", Map(pml::CLUSTER, {{"abc12", "three"}}, 3));
  // The rename puts a different inode under the watched path. The event is then no
  // close-after-write on that path, so the wait below matches the record by kind and not by event
  // name.
  ASSERT_EQ(std::rename((dir_ + "/cluster.new").c_str(), path.c_str()), 0);
  ASSERT_TRUE(LogCapture::Get().WaitFor("changed: cluster ("));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "three");

  // The same generation time again: read, but not rebuilt.
  LogCapture::Get().Take();
  const int reads_before = reads;
  Write("cluster.pb", Map(pml::CLUSTER, {{"abc12", "ignored"}}, 3));
  // This event comes from the file moved in by the rename, so it arrives only if the watch was
  // placed anew on that file.
  ASSERT_TRUE(LogCapture::Get().WaitFor("CLOSE_WRITE)"));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_GT(reads, reads_before);
  // The content differs, but generation time 3 equals the loaded one, so the trie built from
  // "three" stays.
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "three");

  // An unload tick after lookups keeps the data; every loaded kind is read
  // again at the next reload tick.
  const int reads_at_unload = reads;
  // There were lookups since the client started, so this unload tick keeps the data.
  clock.Advance(std::chrono::seconds(900));
  EXPECT_TRUE(c->Loaded(pml::CLUSTER));
  EXPECT_EQ(reads, reads_at_unload);
  clock.Advance(std::chrono::seconds(5));
  // Exactly one more read, because cluster is the only kind loaded.
  EXPECT_EQ(reads, reads_at_unload + 1);

  // An unload tick without a lookup since the last one drops everything and
  // stops watching.
  calls.clear();
  // Since the previous unload tick the test has called only Loaded, which does not count as
  // access. A Lookup placed in between would keep the data and fail the next check.
  clock.Advance(std::chrono::seconds(900));
  EXPECT_FALSE(c->Loaded(pml::CLUSTER));
  EXPECT_EQ(calls, std::vector<std::string>{"remove " + path});
}

// Under WithWatchFromFirstLookup the watcher is made by the first lookup,
// once; the client answers the same.
TEST_F(LocalityTest, WatcherMadeByTheFirstLookup) {
  int made = 0;
  Write("cluster.pb", Map(pml::CLUSTER, {{"abc12", "one"}}));
  std::unique_ptr<Client> c =
      Make({WithDataDir(dir_), WithWatchFromFirstLookup(), WithWatcherFactory([&](fswatch::Sinks sinks) {
              ++made;
              return fswatch::NewInotifyWatcher(std::move(sinks));
            })});
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(c->HasWatcher());
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "one");
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(c->HasWatcher());
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "one");
  // The second lookup finds the watch already started, so the factory is not called again.
  EXPECT_EQ(made, 1);
}

TEST_F(LocalityTest, WithoutAWatcherTheClientStillAnswers) {
  // Overrides the fixture's setting for this test, so that log records are held in the early
  // buffer.
  auto before_init = machine_locality::logging::InitializedOp().ScopedReplace([] { return false; });
  // Flush first, then empty the capture: the other way round, older buffered records would land in
  // the capture and break the checks below.
  machine_locality::logging::flushLogBuffer();
  LogCapture::Get().Take();
  Write("cluster.pb", Map(pml::CLUSTER, {{"abc12", "one"}}));
  std::unique_ptr<Client> c = Make({WithDataDir(dir_), WithWatcherFactory([](fswatch::Sinks) {
                                      return core::Result<std::unique_ptr<fswatch::Watcher>>(core::New("no inotify"));
                                    })});
  EXPECT_FALSE(c->HasWatcher());
  EXPECT_EQ(Text(c->Lookup("abc12", pml::CLUSTER)), "one");
  // Nothing has reached the log yet; the factory's failure sits in the buffer until the flush
  // below.
  EXPECT_TRUE(LogCapture::Get().Take().empty());
  machine_locality::logging::flushLogBuffer();
  const std::vector<std::string> records = LogCapture::Get().TakeMessages();
  ASSERT_EQ(records.size(), 1u);
  // Only the start and the end of the record are compared; the text between them is left open.
  EXPECT_TRUE(records[0].starts_with("(pre velmor init logging) Error E")) << records[0];
  EXPECT_TRUE(records[0].ends_with("] error creating fswatcher: no inotify")) << records[0];
}

}  // namespace
}  // namespace machinelocality
