// The statistics record and the time-series bucket.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "base/log/log.h"
#include "core/format.h"
#include "net/rpc/rpcstats/internal.h"

namespace rpcstats {
namespace {

// The record in `other`, which must be one.
const Stat& asStat(const timeseries::Observable& other, const char* op) {
  // Casting a pointer gives null on a mismatch instead of throwing, so the abort can name the
  // operation and the actual type.
  const auto* stat = dynamic_cast<const Stat*>(&other);
  if (stat == nullptr) logging::Fatalf("rpcstats: %s given a %s, not a rpcstats.Stat", op, kindOf(other));
  return *stat;
}

// The fraction is cut off toward zero, and values beyond 2^53 may lose low digits on the way
// through double.
int64_t scaled(int64_t x, double ratio) { return static_cast<int64_t>(static_cast<double>(x) * ratio); }
core::Duration scaled(core::Duration d, double ratio) { return core::Duration(scaled(d.count(), ratio)); }

}  // namespace

// The name is that of the dynamic type. The demangler allocates its result, which is freed once
// copied; if it fails, the mangled name is used.
std::string kindOf(const timeseries::Observable& value) {
  const char* mangled = typeid(value).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

std::string Key::String() const {
  return StatType + "$" + ServiceName + "$" + PeerAddress + "$" + Command + "$" + Role;
}

Stat newEmptyStat() {
  Stat s;
  // Starting this high lets the first added call set the minimum; a zero would stay the minimum
  // for good.
  s.MinElapsed = kEmptyMinElapsed;
  s.counts = Counts{};
  return s;
}

std::unique_ptr<Stat> DeepCopy(const Stat* stat) {
  if (stat == nullptr) return nullptr;
  auto copy = std::make_unique<Stat>();
  copy->Status = stat->Status;
  copy->Elapsed = stat->Elapsed;
  copy->MinElapsed = stat->MinElapsed;
  copy->MaxElapsed = stat->MaxElapsed;
  copy->ServerElapsed = stat->ServerElapsed;
  copy->RequestBytes = stat->RequestBytes;
  copy->ResponseBytes = stat->ResponseBytes;
  copy->counts = stat->counts;
  return copy;
}

// Status serves as the slot index, so it must be a code from 0 to 8; slot 9 holds the number of
// calls.
void Stat::convertToMultipleStat() {
  counts = Counts{};
  (*counts)[kAllCalls] = 1;
  (*counts)[Status] = 1;
}

void Stat::Add(const timeseries::Observable& other) {
  const Stat& o = asStat(other, "Stat.Add");
  // This record's own call has to be counted before the other's are added, or it would be lost.
  if (!counts) convertToMultipleStat();
  Elapsed += o.Elapsed;
  ServerElapsed += o.ServerElapsed;
  RequestBytes += o.RequestBytes;
  ResponseBytes += o.ResponseBytes;
  // An empty aggregate changes neither bound, as its minimum is huge and its maximum zero.
  MinElapsed = std::min(MinElapsed, o.MinElapsed);
  MaxElapsed = std::max(MaxElapsed, o.MaxElapsed);
  if (o.counts) {
    // The loop includes slot 9, which keeps the number of calls in step with the outcomes.
    for (int i = 0; i < kCountSlots; ++i) (*counts)[i] += (*o.counts)[i];
  } else {
    (*counts)[o.Status] += 1;
    (*counts)[kAllCalls] += 1;
  }
}

void Stat::Clear() {
  Elapsed = core::Duration(0);
  MinElapsed = kEmptyMinElapsed;
  MaxElapsed = ServerElapsed = core::Duration(0);
  RequestBytes = ResponseBytes = 0;
  // Zeros rather than no counts: without counts, the next Add would take this record for a call
  // and count it.
  counts = Counts{};
}

void Stat::CopyFrom(const timeseries::Observable& other) {
  const Stat& o = asStat(other, "Stat.CopyFrom");
  Elapsed = o.Elapsed;
  MinElapsed = o.MinElapsed;
  MaxElapsed = o.MaxElapsed;
  ServerElapsed = o.ServerElapsed;
  RequestBytes = o.RequestBytes;
  ResponseBytes = o.ResponseBytes;
  // Missing counts are copied as well, which makes this a single record; only then does the status
  // matter.
  counts = o.counts;
  if (!o.counts) Status = o.Status;
}

void Stat::Multiply(double ratio) {
  // A single record is counted first so that its one call is scaled too: at 0.5 that count becomes
  // 0.
  if (!counts) convertToMultipleStat();
  Elapsed = scaled(Elapsed, ratio);
  MinElapsed = scaled(MinElapsed, ratio);
  MaxElapsed = scaled(MaxElapsed, ratio);
  ServerElapsed = scaled(ServerElapsed, ratio);
  RequestBytes = scaled(RequestBytes, ratio);
  ResponseBytes = scaled(ResponseBytes, ratio);
  for (int64_t& c : *counts) c = scaled(c, ratio);
}

std::string Stat::String() const {
  const std::vector<int64_t> list = counts ? std::vector<int64_t>(counts->begin(), counts->end())
                                           : std::vector<int64_t>{};
  return core::Sprintf("%d-%d-%d-%d-%d-%d-%d-%v", Status, Elapsed.count(), MinElapsed.count(), MaxElapsed.count(),
                       ServerElapsed.count(), RequestBytes, ResponseBytes, list);
}

bucket::~bucket() {
  // A live bucket gives back its place in the manager's count when its series is destroyed.
  if (live_) counter_->countBucket(-1);
}

// Call only while the bucket is not live, or it would be counted twice.
void bucket::initBucket() {
  counter_->countBucket(1);
  stat_ = newEmptyStat();
  live_ = true;
}

void bucket::Add(const timeseries::Observable& other) {
  if (const auto* b = dynamic_cast<const bucket*>(&other)) {
    // An empty source must not make this bucket live, or merging empty buckets would raise the
    // count.
    if (b->stat_ == std::nullopt) return;
    if (!live_) initBucket();
    stat_->Add(*b->stat_);
    return;
  }
  const Stat& s = asStat(other, "bucket.Add");
  if (!live_) initBucket();
  stat_->Add(s);
}

void bucket::CopyFrom(const timeseries::Observable& other) {
  if (const auto* b = dynamic_cast<const bucket*>(&other)) {
    // Copying an empty bucket empties this one and gives back its place in the count.
    if (b->stat_ == std::nullopt) {
      Clear();
      return;
    }
    if (!live_) initBucket();
    stat_->CopyFrom(*b->stat_);
    return;
  }
  const Stat& s = asStat(other, "bucket.CopyFrom");
  if (!live_) initBucket();
  stat_->CopyFrom(s);
}

void bucket::Clear() {
  // Checking the flag makes a repeated Clear, or destruction after it, subtract nothing more.
  if (live_) counter_->countBucket(-1);
  stat_.reset();
  live_ = false;
}

void bucket::Multiply(double ratio) {
  // An empty bucket stays empty, so scaling never makes one live.
  if (stat_) stat_->Multiply(ratio);
}

}  // namespace rpcstats
