// Request traces: the in-process record of one request while it runs and for
// a while after it ends (family and method, start, duration, error mark,
// tracing identifiers and a bounded list of timestamped events). Finished
// traces are kept per family in latency and error buckets for the /requestz
// page. Records are pooled; a reference word decides who recycles them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace help {
struct Request;
struct Response;
}  // namespace help

namespace requestz {

// An event payload: anything with a text form, produced when shown.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual std::string String() const = 0;
};
using PayloadPtr = std::shared_ptr<Payload>;

// A payload that can also render itself as safe HTML (titles).
class HTMLProducer {
 public:
  virtual ~HTMLProducer() = default;
  virtual std::string HTML() const = 0;  // safe HTML
};

struct Event {
  core::Time When;
  std::chrono::nanoseconds Elapsed{};
  PayloadPtr What;
  bool NewDay = false;
  bool Recyclable = false;
  bool Sensitive = false;

  // Date and time when NewDay is set, else the time of day.
  std::string WhenString() const;
  // "%26s %6.6f %s" of WhenString, Elapsed in seconds and What.
  std::string String() const;
};

// Takes a recyclable payload that the trace drops, with the trace's reference
// to it (a payload the trace drops while folding is held by no other event).
using Recycler = std::function<void(PayloadPtr)>;

// The handle of one trace. The creator must not use it after Finish.
class Trace {
 public:
  virtual std::vector<Event> Events() = 0;
  virtual void Finish() = 0;
  virtual void LazyLog(PayloadPtr x, bool sensitive) = 0;
  template <typename... Args>
  void LazyPrintf(std::string format, const Args&... args) {
    addLazy(std::move(format), [args...](std::string_view f) { return core::Sprintf(f, args...); });
  }
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    addText(core::Sprintf(format, args...));
  }
  virtual void SetDravelInfo(uint64_t traceID, uint64_t spanID) = 0;
  virtual void SetError() = 0;
  virtual void SetLazyTitle(std::shared_ptr<const HTMLProducer> title) = 0;
  virtual void SetMaxEvents(int m) = 0;
  virtual void SetRecycler(Recycler f) = 0;

 protected:
  ~Trace() = default;
  virtual void addLazy(std::string format, std::function<std::string(std::string_view)> fmt) = 0;
  virtual void addText(std::string text) = 0;
};

// Starts a trace of `family` with `method`.
Trace* New(std::string_view family, std::string_view method);

// Event capacity of a new record.
inline constexpr int MaxEventsPerTrace = 10;

// Admission sampling of buckets (tests turn it off).
bool& SampleTraces();
// True when sensitive payloads must not be shown (a cluster task).
bool RedactSensitiveData();
// True when TEST_SRCDIR is set and non-empty.
bool IsTest();

// The display zone of the trace-viewer links.
struct Zone {
  std::string name;
  bool local = true;    // the system's local zone
  int offset_seconds = 0;  // of a fixed zone
};
const Zone& DisplayZone();
// The short host name used in trace-viewer links.
const std::string& Host();

// Replaceable start-up loaders (tests).
core::Replaceable<core::Result<std::string>()>& HostnameOp();
core::Replaceable<core::Result<Zone>()>& LoadLocalZoneOp();
// The random source of trace ids and sampling jitter; defaults to core::RandomOp().
core::Replaceable<uint64_t()>& RandomOp();

// The host name cut before its first "." unless that is its first character.
std::string ShortHost(std::string_view name);
// Loads the display zone, falling back on the fixed zone "UTC-8" with a
// message on standard error.
Zone LoadDisplayZone();

// The /requestz page: the family table and, by the request's parameters, the
// traces of a bucket, the oldest active traces, one trace by its span
// identifier or a latency histogram.
void Handler(help::Response& response, const help::Request& request);
// The family table alone, as safe HTML.
std::string StatusTableHTML();

// Declares the flag, reads the environment, makes the tables and reads the
// zone and the host name (an unreadable host name is an unrecoverable failure).
void InitRequestz();

}  // namespace requestz
