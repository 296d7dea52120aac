// A minimal metrics pipeline: a meter provider with a resource and fixed readers, meters, and
// synchronous instruments (integer counters and gauges, integer and floating-point histograms with
// the default bucket boundaries). Each reader keeps its own aggregation, so one reader can collect
// cumulative sums while another collects deltas.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vn::observability {

// A resource or scope attribute value.
using AttrValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
struct KeyValue {
  std::string key;
  AttrValue value;
  bool operator==(const KeyValue&) const = default;
};
// The attributes of a measurement (texts only), sorted by key.
using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Resource {
  std::vector<KeyValue> attributes;  // sorted by key, keys unique
};

enum class InstrumentKind { kCounter, kGauge, kHistogram };
enum class Temporality { kCumulative, kDelta };

// The pipeline's default histogram boundaries.
const std::vector<double>& DefaultHistogramBounds();

struct DataPoint {
  Attributes attributes;
  uint64_t start_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  // Counters and gauges.
  int64_t int_value = 0;
  // Histograms.
  uint64_t count = 0;
  double sum = 0;
  std::vector<uint64_t> bucket_counts;  // bounds.size() + 1 buckets
  double min = 0;
  double max = 0;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  bool integer = true;  // integer or floating-point measurements
  Temporality temporality = Temporality::kCumulative;
  std::vector<double> bounds;  // histograms
  std::vector<DataPoint> points;
};

struct ScopeMetrics {
  std::string name;
  std::string version;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scopes;
};

// Chooses the temporality a reader wants per instrument kind.
using TemporalitySelector = std::function<Temporality(InstrumentKind)>;
Temporality CumulativeTemporality(InstrumentKind);

class MeterProvider;

// A reader gets the measurements out: pulled on demand (Prometheus) or pushed (periodic export).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Temporality TemporalityFor(InstrumentKind kind) const = 0;
  // Called once by the provider; Collect works from then on.
  void Register(MeterProvider* provider, size_t index);
  // A snapshot of every instrument for this reader.
  ResourceMetrics Collect() const;
  virtual Error Shutdown(const Context& ctx) = 0;
  // Stops any background work without a last export (the provider is going away).
  virtual void Stop() {}

 private:
  MeterProvider* provider_ = nullptr;
  size_t index_ = 0;
};

class Instrument;

class Meter {
 public:
  // Instruments are created once and live as long as the provider.
  class Counter* Int64Counter(std::string name, std::string unit = "", std::string description = "");
  class Gauge* Int64Gauge(std::string name, std::string unit = "", std::string description = "");
  class Histogram* Int64Histogram(std::string name, std::string unit = "", std::string description = "");
  class Histogram* Float64Histogram(std::string name, std::string unit = "", std::string description = "");

 private:
  friend class MeterProvider;
  Meter(MeterProvider* provider, std::string name, std::string version)
      : provider_(provider), name_(std::move(name)), version_(std::move(version)) {}
  Instrument* Add(std::unique_ptr<Instrument> inst);

  MeterProvider* provider_;
  std::string name_;
  std::string version_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Instrument>> instruments_;
};

class MeterProvider {
 public:
  MeterProvider(Resource resource, std::vector<std::shared_ptr<Reader>> readers);
  ~MeterProvider();
  // The meter of that name and version (the same one on every call).
  Meter* GetMeter(const std::string& name, const std::string& version = "");
  // Shuts every reader down (a pushing reader exports one last time); later calls do nothing.
  Error Shutdown(const Context& ctx);

  size_t reader_count() const { return readers_.size(); }
  const Reader& reader(size_t i) const { return *readers_[i]; }
  ResourceMetrics Collect(size_t reader_index);

 private:
  Resource resource_;
  std::vector<std::shared_ptr<Reader>> readers_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Meter>> meters_;
  bool shut_down_ = false;
};

// Common state of every instrument: one aggregation per reader.
class Instrument {
 public:
  Instrument(std::string name, std::string unit, std::string description, InstrumentKind kind, bool integer,
             size_t readers);
  virtual ~Instrument() = default;
  // Appends this instrument's data for `reader` (nothing when it has no series).
  void Collect(size_t reader, Temporality temporality, uint64_t now, std::vector<MetricData>* out);
  InstrumentKind kind() const { return kind_; }

 protected:
  struct Series {
    int64_t int_value = 0;
    uint64_t count = 0;
    double sum = 0;
    std::vector<uint64_t> buckets;
    double min = 0;
    double max = 0;
  };
  void Update(const Attributes& attrs, const std::function<void(Series&)>& fn);

 private:
  std::string name_;
  std::string unit_;
  std::string description_;
  InstrumentKind kind_;
  bool integer_;
  std::mutex mu_;
  uint64_t created_;
  std::vector<std::map<Attributes, Series>> per_reader_;
  std::vector<uint64_t> last_collect_;
};

class Counter final : public Instrument {
 public:
  using Instrument::Instrument;
  void Add(int64_t v, const Attributes& attrs = {});
};

class Gauge final : public Instrument {
 public:
  using Instrument::Instrument;
  void Record(int64_t v, const Attributes& attrs = {});
};

class Histogram final : public Instrument {
 public:
  using Instrument::Instrument;
  void Record(double v, const Attributes& attrs = {});
};

uint64_t NowUnixNano();

}  // namespace vn::observability
