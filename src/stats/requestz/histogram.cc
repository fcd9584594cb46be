// The latency histogram: power-of-two buckets of microsecond values, kept in
// a single-value form until a second bucket is needed.
#include <bit>
#include <cmath>
#include <limits>

#include "base/help/lazy_template.h"
#include "base/hooks/process_exit.h"
#include "base/log/log.h"
#include "stats/histogram/proto/legacy_histogram.h"
#include "stats/requestz/internal.h"

namespace requestz {
namespace {

// Counts microsecond latencies in power-of-two buckets and derives statistics, a median estimate,
// an HTML table and a legacy state from them. While values fall into one bucket, value holds its
// index and valueCount their number; a value for a second bucket makes allocateBuckets move the
// count into the array and set valueCount to -1, which bucketed() tests. newData and
// LegacyHistogramState expand the histogram before reading it, so even drawing it changes its
// form. No lock is taken here, so callers must serialize access.
int64_t roundHalfUp(double x) { return static_cast<int64_t>(std::floor(x + 0.5)); }

const histogram& asHistogram(const timeseries::Observable& o) {
  const auto* h = dynamic_cast<const histogram*>(&o);
  if (h == nullptr) hooks::Panic("requestz: histogram combined with a value of another kind");
  return *h;
}

// Field names must match the record keys built in html(). A row's range includes its lower bound
// and excludes its upper one.
constexpr std::string_view kDistTemplate =
    "<table><tr>"
    "<td style=\"padding:0.25em\">Count: {{.Count}}</td>"
    "<td style=\"padding:0.25em\">Mean: {{.Mean}}</td>"
    "<td style=\"padding:0.25em\">StdDev: {{.StandardDeviation}}</td>"
    "<td style=\"padding:0.25em\">Min: {{.Min}}</td>"
    "<td style=\"padding:0.25em\">Median: {{.Median}}</td>"
    "<td style=\"padding:0.25em\">Max: {{.Max}}</td>"
    "</tr></table>\n<hr>\n<table>\n"
    "{{range .Buckets}}<tr><td>[</td><td>{{.Lower}},</td><td>{{.Upper}})</td><td>{{.N}}</td>"
    "<td>{{.Pct}}%</td><td>{{.CumulativePct}}%</td>"
    "<td width=\"{{.Width}}\"><div style=\"background-color:blue;height:1em\"></div></td></tr>\n"
    "{{end}}</table>\n";

}  // namespace

namespace internal {
help::TemplateAccessor& DistTemplate() {
  static auto* holder = new help::TemplateAccessor(help::InternalTemplate(
      [] { return safehtml::Template::Parse("distTmpl", kDistTemplate); }));
  return *holder;
}
}  // namespace internal

// Gives the inclusive lower bound of bucket i. Bucket 0 starts at 0 instead of 1 and ends at
// boundary(1) = 2, so it takes both 0 and 1.
int64_t histogram::boundary(int i) { return i == 0 ? 0 : int64_t{1} << i; }

// For v = 1000 the bit width is 10, so the bucket is 9, which spans 512 to 1023. Values below 2,
// negative ones included, go to bucket 0, and values from 2^37 up share the last bucket, 37.
int histogram::bucketOf(int64_t v) {
  if (v < 2) return 0;
  int b = std::bit_width(static_cast<uint64_t>(v)) - 1;
  return b > kHistogramBuckets - 1 ? kHistogramBuckets - 1 : b;
}

// The count must reach its bucket before value and valueCount are overwritten. Once expanded,
// further calls return at once; running the body again would wipe the counts.
void histogram::allocateBuckets() {
  if (bucketed()) return;
  buckets.assign(kHistogramBuckets, 0);
  buckets[static_cast<size_t>(value)] = valueCount;
  value = 0;
  valueCount = -1;
}

void histogram::addMeasurement(int64_t v) {
  sum += v;
  sumOfSquares += static_cast<double>(v) * static_cast<double>(v);
  if (valueCount == 0) {
    min = max = v;
  } else {
    if (v > max) max = v;
    if (v < min) min = v;
  }
  int b = bucketOf(v);
  // The compact form survives while nothing is counted or the value falls in the same bucket. 600
  // and 1000 both map to bucket 9, so valueCount becomes 2; a following 3 forces the array.
  if (valueCount == 0 || (valueCount > 0 && value == b)) {
    value = b;
    ++valueCount;
    return;
  }
  allocateBuckets();
  ++buckets[static_cast<size_t>(b)];
}

void histogram::Add(const timeseries::Observable& other) {
  const histogram& o = asHistogram(other);
  if (o.valueCount == 0) return;
  if (valueCount == 0) {
    min = o.min;
    max = o.max;
  } else {
    if (o.min < min) min = o.min;
    if (o.max > max) max = o.max;
  }
  // Two compact histograms of the same bucket just add their counts. Otherwise the receiver is
  // expanded first, and a compact source adds its count to a single bucket.
  if (valueCount >= 0 && o.valueCount > 0 && value == o.value) {
    valueCount += o.valueCount;
  } else {
    allocateBuckets();
    if (o.bucketed()) {
      for (size_t i = 0; i < buckets.size() && i < o.buckets.size(); ++i) buckets[i] += o.buckets[i];
    } else {
      buckets[static_cast<size_t>(o.value)] += o.valueCount;
    }
  }
  sum += o.sum;
  sumOfSquares += o.sumOfSquares;
}

void histogram::Clear() {
  buckets.clear();
  value = 0;
  valueCount = 0;
  sum = 0;
  sumOfSquares = 0;
  min = max = 0;
}

void histogram::CopyFrom(const timeseries::Observable& other) {
  const histogram& o = asHistogram(other);
  if (o.bucketed()) {
    buckets = o.buckets;
  } else {
    // A single-valued source: stale counts would be added to its own.
    buckets.clear();
  }
  sum = o.sum;
  sumOfSquares = o.sumOfSquares;
  min = o.min;
  max = o.max;
  value = o.value;
  valueCount = o.valueCount;
}

void histogram::Multiply(double ratio) {
  if (bucketed()) {
    // Each count is truncated separately, so at ratio 0.5 counts of 3 and 1 become 1 and 0. min
    // and max stay as they were.
    for (int64_t& c : buckets) c = static_cast<int64_t>(static_cast<double>(c) * ratio);
  } else {
    valueCount = static_cast<int64_t>(static_cast<double>(valueCount) * ratio);
  }
  sum = static_cast<int64_t>(static_cast<double>(sum) * ratio);
  sumOfSquares *= ratio;
}

int64_t histogram::total() const {
  // The -1 marker must not enter the sum. In the compact form the array is empty, so just one of
  // the two parts contributes.
  int64_t n = valueCount > 0 ? valueCount : 0;
  for (int64_t c : buckets) n += c;
  return n;
}

double histogram::mean() const {
  int64_t n = total();
  return n == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(n);
}

double histogram::standardDeviation() const {
  int64_t n = total();
  if (n == 0) return 0;
  double m = static_cast<double>(sum) / static_cast<double>(n);
  double variance = sumOfSquares / static_cast<double>(n) - m * m;
  // Rounding may leave a tiny negative variance; its root would be NaN.
  return variance > 0 ? std::sqrt(variance) : 0;
}

// Estimates from bucket counts, as single values are not kept. The loop reads the array alone, so
// two or more values must be expanded before the call, as newData does ahead of median().
int64_t histogram::percentileBoundary(double p) const {
  int64_t n = total();
  if (n == 0) return 0;
  if (n == 1) return static_cast<int64_t>(mean());
  int64_t target = roundHalfUp(static_cast<double>(n) * p);
  int64_t running = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    int64_t c = buckets[i];
    running += c;
    int bi = static_cast<int>(i);
    // The target falls exactly between filled buckets, so the answer is the middle of the gap.
    // With two values in bucket 3 and two in bucket 6, the gap runs from 16 to 64 and gives 40.
    if (running == target) {
      int64_t lower = boundary(bi + 1);
      int j = bi + 1;
      if (running < n) {
        while (j < kHistogramBuckets && buckets[static_cast<size_t>(j)] == 0) ++j;
      }
      int64_t upper = boundary(j);
      return lower + roundHalfUp(static_cast<double>(upper - lower) / 2);
    }
    if (running > target) {
      // Interpolates inside the bucket that crosses the target; c is above zero, as the running
      // count just rose. With one value in bucket 3 and three in bucket 5, the median's part is
      // 1/3, giving 32 + 11 = 43.
      double part = static_cast<double>(c - (running - target)) / static_cast<double>(c);
      return boundary(bi) + roundHalfUp(part * static_cast<double>(boundary(bi + 1) - boundary(bi)));
    }
  }
  return boundary(kHistogramBuckets - 1);
}

std::string histogram::String() const {
  return core::Sprintf("%d, %f, %d, %d, %v", sum, sumOfSquares, value, valueCount, buckets);
}

data histogram::newData() {
  allocateBuckets();
  data d;
  int64_t maxBucket = 0;
  for (int64_t c : buckets) maxBucket = std::max(maxBucket, c);
  int64_t n = total();
  // An empty histogram has no bar to draw: no scale, no division by zero.
  double barScale = maxBucket > 0 ? 350.0 / static_cast<double>(maxBucket) : 0;
  double pctScale = n > 0 ? 100.0 / static_cast<double>(n) : 1;
  // Slots of empty buckets stay unset, so an index still names its bucket and html() can skip
  // them.
  d.Buckets.resize(kHistogramBuckets);
  int64_t running = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    int64_t c = buckets[static_cast<size_t>(i)];
    if (c == 0) continue;
    running += c;
    bucketData b;
    b.Lower = boundary(i);
    b.Upper = i == kHistogramBuckets - 1 ? std::numeric_limits<int64_t>::max() : boundary(i + 1);
    b.N = c;
    b.Pct = static_cast<double>(c) * pctScale;
    b.CumulativePct = static_cast<double>(running) * pctScale;
    b.GraphStyle = core::Sprintf("background-color:blue;height:1em;width:%dpx",
                                 static_cast<int64_t>(static_cast<double>(c) * barScale));
    d.Buckets[static_cast<size_t>(i)] = b;
  }
  d.Count = n;
  d.Median = median();
  d.Min = min;
  d.Max = max;
  d.Mean = mean();
  d.StandardDeviation = standardDeviation();
  return d;
}

std::string histogram::html() {
  data d = newData();
  safehtml::List rows;
  int64_t maxN = 0;
  for (const auto& b : d.Buckets) maxN = b ? std::max(maxN, b->N) : maxN;
  for (const auto& b : d.Buckets) {
    if (!b) continue;
    int64_t width = static_cast<int64_t>(static_cast<double>(b->N) * 350.0 / static_cast<double>(maxN));
    rows.push_back(safehtml::Record{{"Lower", b->Lower},
                                    {"Upper", b->Upper},
                                    {"N", b->N},
                                    {"Pct", core::Sprintf("%#.3f", b->Pct)},
                                    {"CumulativePct", core::Sprintf("%#.3f", b->CumulativePct)},
                                    {"Width", width}});
  }
  safehtml::Record rec{{"Count", d.Count},
                       {"Mean", core::Sprintf("%.0f", d.Mean)},
                       {"StandardDeviation", core::Sprintf("%.0f", d.StandardDeviation)},
                       {"Min", d.Min},
                       {"Median", d.Median},
                       {"Max", d.Max},
                       {"Buckets", std::move(rows)}};
  std::string out;
  help::TemplatePtr tmpl = internal::DistTemplate()();
  if (core::Error err = tmpl->Execute(out, safehtml::Value(std::move(rec)))) {
    logging::Errorf("distribution: couldn't execute template: %v", err);
  }
  return out;
}

stats::LegacyHistogramState histogram::LegacyHistogramState() {
  // Expanding first gives the array one count for each boundary pushed below.
  allocateBuckets();
  stats::LegacyHistogramState_builder b;
  for (int i = 0; i < kHistogramBuckets; ++i) b.Boundaries.push_back(boundary(i));
  b.Buckets = buckets;
  b.Total = total();
  b.Sum = sum;
  b.SumOfSquares = sumOfSquares;
  b.Min = min;
  b.Max = max;
  return b.Build();
}

}  // namespace requestz
