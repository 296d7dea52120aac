/*
 * Implements a small metrics pipeline. A MeterProvider owns readers fixed at construction, each
 * registered with its index, and hands out meters; meters own instruments. Each instrument keeps
 * one attribute-keyed aggregation per reader index, so an update writes into every reader's copy,
 * and a reader's collection reads, and for delta temporality resets, only its own copy.
 * MeterProvider::Collect takes its own lock, then each meter's, then each instrument's, so all
 * points of one collection share a single timestamp.
 */
#include "observability/sdk.h"

#include <algorithm>
#include <chrono>

namespace vn::observability {

const std::vector<double>& DefaultHistogramBounds() {
  // Fifteen bounds, so every histogram series has sixteen buckets.
  static const std::vector<double> bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

Temporality CumulativeTemporality(InstrumentKind) { return Temporality::kCumulative; }

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---- readers ----

void Reader::Register(MeterProvider* provider, size_t index) {
  provider_ = provider;
  index_ = index;
}

ResourceMetrics Reader::Collect() const {
  // After the provider's destructor unregisters the reader, Collect returns an empty collection.
  if (provider_ == nullptr) return {};
  return provider_->Collect(index_);
}

// ---- instruments ----

Instrument::Instrument(std::string name, std::string unit, std::string description, InstrumentKind kind,
                       bool integer, size_t readers)
    : name_(std::move(name)),
      unit_(std::move(unit)),
      description_(std::move(description)),
      kind_(kind),
      integer_(integer),
      created_(NowUnixNano()),
      per_reader_(readers),
      last_collect_(readers, created_) {}

void Instrument::Update(const Attributes& attrs, const std::function<void(Series&)>& fn) {
  std::lock_guard lock(mu_);
  // Every reader's map gets the update; a first use of an attribute set creates a zeroed series
  // through operator[].
  for (auto& series : per_reader_) fn(series[attrs]);
}

void Instrument::Collect(size_t reader, Temporality temporality, uint64_t now, std::vector<MetricData>* out) {
  std::lock_guard lock(mu_);
  auto& series = per_reader_.at(reader);
  // Delta points cover the time since this reader's last collection, which starts at creation;
  // cumulative points always start at creation.
  const uint64_t start = temporality == Temporality::kDelta ? last_collect_[reader] : created_;
  // Updated even when nothing is reported, so the next delta window starts at this collection.
  last_collect_[reader] = now;
  if (series.empty()) return;
  MetricData m;
  m.name = name_;
  m.description = description_;
  m.unit = unit_;
  m.kind = kind_;
  m.integer = integer_;
  m.temporality = temporality;
  if (kind_ == InstrumentKind::kHistogram) m.bounds = DefaultHistogramBounds();
  for (const auto& [attrs, s] : series) {
    DataPoint p;
    p.attributes = attrs;
    p.start_unix_nano = start;
    p.time_unix_nano = now;
    p.int_value = s.int_value;
    p.count = s.count;
    p.sum = s.sum;
    p.bucket_counts = s.buckets;
    p.min = s.min;
    p.max = s.max;
    m.points.push_back(std::move(p));
  }
  // A delta reader starts afresh; gauges always report their last value.
  if (temporality == Temporality::kDelta && kind_ != InstrumentKind::kGauge) series.clear();
  out->push_back(std::move(m));
}

void Counter::Add(int64_t v, const Attributes& attrs) {
  Update(attrs, [v](Series& s) { s.int_value += v; });
}

void Gauge::Record(int64_t v, const Attributes& attrs) {
  Update(attrs, [v](Series& s) { s.int_value = v; });
}

void Histogram::Record(double v, const Attributes& attrs) {
  const auto& bounds = DefaultHistogramBounds();
  // Bucket i holds values in (bounds[i-1], bounds[i]]; the last one everything above.
  const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  Update(attrs, [&](Series& s) {
    // Buckets are sized on first use, one more than the bounds.
    if (s.buckets.empty()) s.buckets.assign(bounds.size() + 1, 0);
    // count is zero for a new or freshly reset series, so the first value sets both min and max.
    if (s.count == 0 || v < s.min) s.min = v;
    if (s.count == 0 || v > s.max) s.max = v;
    s.count++;
    s.sum += v;
    s.buckets[bucket]++;
  });
}

// ---- meters ----

Instrument* Meter::Add(std::unique_ptr<Instrument> inst) {
  std::lock_guard lock(mu_);
  instruments_.push_back(std::move(inst));
  return instruments_.back().get();
}

Counter* Meter::Int64Counter(std::string name, std::string unit, std::string description) {
  // Each instrument sizes its per-reader state from the reader count fixed when the provider was
  // built; the cast holds because Add returns the pointer it was given.
  return static_cast<Counter*>(Add(std::make_unique<Counter>(std::move(name), std::move(unit), std::move(description),
                                                              InstrumentKind::kCounter, true,
                                                              provider_->reader_count())));
}

Gauge* Meter::Int64Gauge(std::string name, std::string unit, std::string description) {
  return static_cast<Gauge*>(Add(std::make_unique<Gauge>(std::move(name), std::move(unit), std::move(description),
                                                          InstrumentKind::kGauge, true, provider_->reader_count())));
}

Histogram* Meter::Int64Histogram(std::string name, std::string unit, std::string description) {
  return static_cast<Histogram*>(Add(std::make_unique<Histogram>(std::move(name), std::move(unit),
                                                                  std::move(description), InstrumentKind::kHistogram,
                                                                  true, provider_->reader_count())));
}

Histogram* Meter::Float64Histogram(std::string name, std::string unit, std::string description) {
  return static_cast<Histogram*>(Add(std::make_unique<Histogram>(std::move(name), std::move(unit),
                                                                  std::move(description), InstrumentKind::kHistogram,
                                                                  false, provider_->reader_count())));
}

// ---- provider ----

MeterProvider::MeterProvider(Resource resource, std::vector<std::shared_ptr<Reader>> readers)
    : resource_(std::move(resource)), readers_(std::move(readers)) {
  // A reader's index is its position in readers_, and instruments use it to find their aggregation
  // for that reader.
  for (size_t i = 0; i < readers_.size(); i++) readers_[i]->Register(this, i);
}

MeterProvider::~MeterProvider() {
  // Every reader is stopped before any is unregistered, so background work ends while Collect
  // still reaches the provider.
  for (auto& r : readers_) r->Stop();
  for (auto& r : readers_) r->Register(nullptr, 0);
}

Meter* MeterProvider::GetMeter(const std::string& name, const std::string& version) {
  std::lock_guard lock(mu_);
  for (auto& m : meters_) {
    // A linear search under the lock returns the same meter for the same name and version.
    if (m->name_ == name && m->version_ == version) return m.get();
  }
  meters_.push_back(std::unique_ptr<Meter>(new Meter(this, name, version)));
  return meters_.back().get();
}

ResourceMetrics MeterProvider::Collect(size_t reader_index) {
  ResourceMetrics rm;
  rm.resource = resource_;
  const Reader& reader = *readers_.at(reader_index);
  // Read once, so every instrument in this collection reports the same end time.
  const uint64_t now = NowUnixNano();
  std::lock_guard lock(mu_);
  for (auto& meter : meters_) {
    ScopeMetrics scope;
    scope.name = meter->name_;
    scope.version = meter->version_;
    std::lock_guard mlock(meter->mu_);
    for (auto& inst : meter->instruments_) {
      inst->Collect(reader_index, reader.TemporalityFor(inst->kind()), now, &scope.metrics);
    }
    rm.scopes.push_back(std::move(scope));
  }
  return rm;
}

Error MeterProvider::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Reader>> readers;
  {
    std::lock_guard lock(mu_);
    // Only the first call shuts readers down.
    if (shut_down_) return kOk;
    shut_down_ = true;
    readers = readers_;
  }
  std::vector<Error> errs;
  // Reader shutdowns run outside mu_, so a reader that collects one last time can take the lock
  // Collect needs; every reader is shut down even when an earlier one fails, and the errors are
  // joined.
  for (auto& r : readers) errs.push_back(r->Shutdown(ctx));
  return Join(errs);
}

}  // namespace vn::observability
