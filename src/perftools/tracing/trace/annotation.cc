// Annotations of a span: bounded per-channel lists, and their conversion to
// the channel entries of the span's trace record.
#include "base/log/log.h"
#include "core/format.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"

namespace trace {
namespace {

// A channel keeps at most this many annotations: the first 511, one discard
// marker and the latest 512.
constexpr size_t kMaxAnnotationsPerChannel = 1024;
// The first 511 annotations take places 0 to 510, the marker takes 511, and the latest 512 take
// 512 to 1023.
constexpr size_t kMarkerIndex = 511;
constexpr size_t kInitialChannelRoom = 10;
// dropOne reads and erases the place after the marker, so a full list must reach beyond it.
static_assert(kMarkerIndex + 1 < kMaxAnnotationsPerChannel);

// If the clock's time cannot be converted, the annotation gets time zero rather than being
// refused.
unixtime::Nano nowNano() {
  const core::Result<unixtime::Nano> now = unixtime::ToNano(core::Now());
  return now.ok() ? *now : unixtime::Nano();
}

// Folds the entry after the marker's place into the marker, which takes its
// time. The caller holds the span's mutex.
void dropOne(std::vector<Span::Annotation>& list) {
  Span::Annotation& marker = list[kMarkerIndex];
  // Read before the erase below, which moves the later entries down by one place.
  const unixtime::Nano droppedAt = list[kMarkerIndex + 1].ts;
  if (auto* d = std::get_if<discarded>(&marker.value)) {
    ++d->count;
  } else {
    // The first overflow loses two annotations, the one whose place becomes the marker and the one
    // after it, so the count starts at 2. The 1025th annotation gives 2 and the 1026th gives 3.
    marker.key.clear();
    marker.value = discarded{.count = 2};
  }
  marker.ts = droppedAt;
  list.erase(list.begin() + kMarkerIndex + 1);
}

}  // namespace

std::string discarded::String() const { return core::Sprintf("(%d events discarded)", count); }

namespace internal {

bool canLog(const Span* span, bool anyKind) {
  return (anyKind ? TracingEnabledAnyKind(span) : TracingEnabled(span)) && tracingIsOn();
}

void logRefused(const core::Error& err, const std::source_location& where) {
  if (logging::VDepth(where, 1)) logging::InfoDepth(where, err);
}

// An error in the value is returned before the lock is taken, and nothing is stored. The caller is
// expected to have checked canLog, as no such check is made here.
core::Error logUnchecked(Span& span, Chan channel, std::string_view key, core::Result<AnnotationValue> value) {
  if (!value.ok()) return value.error();
  std::lock_guard lock(span.mu_);
  // Creates the channel's list on first use.
  std::vector<Span::Annotation>& list = span.annotation_[channel];
  if (list.capacity() == 0) list.reserve(kInitialChannelRoom);
  // Dropping one before the append keeps a full list at 1024 entries.
  if (list.size() >= kMaxAnnotationsPerChannel) {
    // Stays set once a channel has overflowed; buildRecord copies it into the record.
    span.overflow_ = true;
    dropOne(list);
  }
  list.push_back(Span::Annotation{.ts = nowNano(), .key = std::string(key), .value = std::move(*value)});
  return {};
}

}  // namespace internal

void annotationEntry(Chan channel, const Span::Annotation& a, TraceRecord_ChannelEntry_AnnotationEntry& entry) {
  entry.set_timestamp_ns(a.ts.Nanoseconds());
  // A discard marker has its key cleared, so its entry carries no key field.
  if (!a.key.empty()) entry.set_key(a.key);
  // The chain tests the exact type held by the variant. A float is widened to double, and a type
  // without a branch of its own ends the process in the last one.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int32_t>) {
          entry.set_int32_value(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          entry.set_boolean_value(v);
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
          entry.set_double_value(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          entry.set_string_value(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          entry.set_int64_value(v);
        } else if constexpr (std::is_same_v<V, Filler>) {
          // The filler runs now, while the record is built, and writes straight into the entry. A
          // TextForm is also called at this point rather than when it was logged.
          v(*entry.mutable_message_value());
        } else if constexpr (std::is_same_v<V, TextForm>) {
          entry.set_string_value(v());
        } else if constexpr (std::is_same_v<V, discarded>) {
          entry.set_string_value(v.String());
        } else {
          logging::Fatalf("invalid annotation type %T in annotation (%d:%v=%v)", nullptr, channel, a.key, nullptr);
        }
      },
      a.value);
}

// Adds one channel entry per channel. The span's mutex is held throughout, including while fillers
// and text forms run, and logUnchecked takes the same mutex.
void channelEntries(const Span& span, TraceRecord& record) {
  std::lock_guard lock(span.mu_);
  for (const auto& [channel, list] : span.annotation_) {
    TraceRecord_ChannelEntry* entry = record.add_channelentry();
    entry->set_channel_id(channel);
    for (const Span::Annotation& a : list) annotationEntry(channel, a, *entry->add_annotationentry());
  }
}

}  // namespace trace
