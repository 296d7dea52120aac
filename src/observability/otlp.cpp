/*
 * Reads the OTLP exporter configuration from the environment, turns one collection into a protobuf
 * export request, and runs the periodic push. OTLPConfigFromEnv resolves the endpoint, headers,
 * timeout, compression, certificate file and temporalities. The ingest key is merged into the
 * parsed headers in memory only. PeriodicReader reports the configured temporalities when asked.
 * On each tick, and once at Shutdown, it collects, encodes with EncodeOTLPRequest, and passes the
 * bytes to its send function. Its mutex guards the stop and shut-down flags shared with the push
 * thread.
 */
#include "observability/otlp.h"

#include <cstdlib>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "observability/otlp_metrics.pb.h"

namespace vn::observability {

namespace {

// Trimming here means a whitespace-only variable yields an empty string, and every caller treats
// empty as unset.
std::string Trimmed(const char* name) { return std::string(TrimSpace(OsGetenv(name))); }

// The signal-specific variable when set, else the generic one.
std::string Pick(const char* metrics_name, const char* generic_name) {
  std::string v = Trimmed(metrics_name);
  return v.empty() ? Trimmed(generic_name) : v;
}

// "k=v,k2=v2" with percent-encoded parts; malformed entries are skipped (never logged: they may
// hold secrets).
std::vector<std::pair<std::string, std::string>> ParseHeaders(std::string_view text) {
  // Splits on commas. The loop condition start <= size still visits an empty last entry, such as
  // the one after a trailing comma. Entries without '=', with a key or value that fails
  // percent-decoding, or with an empty key are dropped. Example: "x-team=a%20b,api-key=lic" gives
  // {x-team, "a b"} and {api-key, lic}.
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      auto key = PercentDecode(TrimSpace(entry.substr(0, eq)));
      auto value = PercentDecode(TrimSpace(entry.substr(eq + 1)));
      if (key && value && !key->empty()) out.emplace_back(std::move(*key), std::move(*value));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void SetAttr(vn::otlp::AnyValue* out, const AttrValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else {
    // The only alternative left by the checks above is the list of strings, sent as an OTLP array
    // value.
    auto* arr = out->mutable_array_value();
    for (const auto& s : std::get<std::vector<std::string>>(v)) arr->add_values()->set_string_value(s);
  }
}

template <typename Point>
void SetPointAttrs(Point* p, const Attributes& attrs) {
  // Point attributes are always sent as strings.
  for (const auto& [k, v] : attrs) {
    auto* kv = p->add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
}

vn::otlp::AggregationTemporality ToProto(Temporality t) {
  return t == Temporality::kDelta ? vn::otlp::AGGREGATION_TEMPORALITY_DELTA
                                  : vn::otlp::AGGREGATION_TEMPORALITY_CUMULATIVE;
}

}  // namespace

// Uses the same precedence as OTLPConfigFromEnv but leaves the scheme and path untouched. Callers
// use it only to see which endpoint, if any, is set.
std::string OTLPMetricsEndpoint() {
  std::string v = Trimmed("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
  return v.empty() ? Trimmed("OTEL_EXPORTER_OTLP_ENDPOINT") : v;
}

std::string MergeIngestKeyHeader(std::string_view headers, std::string_view key) {
  std::string trimmed_key(TrimSpace(key));
  std::string trimmed(TrimSpace(headers));
  if (trimmed_key.empty()) return trimmed;
  if (ToLowerASCII(trimmed).find("api-key=") != std::string::npos) return trimmed;
  if (trimmed.empty()) return "api-key=" + trimmed_key;
  return trimmed + ",api-key=" + trimmed_key;
}

Result<OTLPConfig> OTLPConfigFromEnv() {
  OTLPConfig c;
  // Only the exact word "true", in any letter case, counts. It matters only when the endpoint has
  // no scheme.
  bool insecure = ToLowerASCII(Pick("OTEL_EXPORTER_OTLP_METRICS_INSECURE", "OTEL_EXPORTER_OTLP_INSECURE")) == "true";
  std::string url = Trimmed("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
  bool generic = false;
  if (url.empty()) {
    url = Trimmed("OTEL_EXPORTER_OTLP_ENDPOINT");
    generic = true;
  }
  if (url.empty()) return Fail(Error::New("otlp: no metrics endpoint configured"));
  if (url.find("://") == std::string::npos) url = (insecure ? "http://" : "https://") + url;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail(Errorf("otlp: unsupported endpoint scheme in %q", url));
  }
  if (generic) {
    // The generic endpoint names the collector; the metrics path goes below its own path.
    while (url.ends_with("/")) url.pop_back();
    url += "/v1/metrics";
  }
  c.url = url;

  // The signal-specific headers replace the generic ones; the ingest key joins whichever applies.
  std::string headers = Trimmed("OTEL_EXPORTER_OTLP_METRICS_HEADERS");
  if (headers.empty()) headers = Trimmed("OTEL_EXPORTER_OTLP_HEADERS");
  // The key is passed untrimmed because MergeIngestKeyHeader trims it. The merged string is parsed
  // at once and never stored in the environment.
  c.headers = ParseHeaders(MergeIngestKeyHeader(headers, OsGetenv("NEW_RELIC_LICENSE_KEY")));

  if (std::string t = Pick("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"); !t.empty()) {
    // The value is in milliseconds. Zero is accepted, but negative or non-numeric values make the
    // whole configuration fail.
    auto ms = ParseInt(t);
    if (!ms || *ms < 0) return Fail(Errorf("otlp: invalid timeout %q", t));
    c.timeout = std::chrono::milliseconds(*ms);
  }
  std::string compression = ToLowerASCII(Pick("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"));
  if (compression == "gzip") {
    c.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    return Fail(Errorf("otlp: unsupported compression %q", compression));
  }
  c.ca_file = Pick("OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE");
  // Only the metrics-specific variable is read for this; there is no generic fallback. "lowmemory"
  // is treated the same as "delta", for both counters and histograms.
  std::string pref = ToLowerASCII(Trimmed("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE"));
  if (pref == "delta" || pref == "lowmemory") {
    c.counter_temporality = Temporality::kDelta;
    c.histogram_temporality = Temporality::kDelta;
  } else if (!pref.empty() && pref != "cumulative") {
    return Fail(Errorf("otlp: unsupported temporality preference %q", pref));
  }
  return c;
}

// Builds a single resource_metrics entry for the collection. Scopes with no metrics are left out.
// Counters become monotonic sums carrying the reader's temporality. Gauges carry no temporality.
// Histogram points each get their bucket counts plus a copy of the metric's shared bounds. Counter
// and gauge values are always sent as integers.
std::string EncodeOTLPRequest(const ResourceMetrics& rm) {
  vn::otlp::ExportMetricsServiceRequest req;
  auto* out = req.add_resource_metrics();
  for (const auto& kv : rm.resource.attributes) {
    auto* attr = out->mutable_resource()->add_attributes();
    attr->set_key(kv.key);
    SetAttr(attr->mutable_value(), kv.value);
  }
  for (const auto& scope : rm.scopes) {
    if (scope.metrics.empty()) continue;
    auto* sm = out->add_scope_metrics();
    sm->mutable_scope()->set_name(scope.name);
    sm->mutable_scope()->set_version(scope.version);
    for (const auto& m : scope.metrics) {
      auto* metric = sm->add_metrics();
      metric->set_name(m.name);
      metric->set_description(m.description);
      metric->set_unit(m.unit);
      switch (m.kind) {
        case InstrumentKind::kCounter:
        case InstrumentKind::kGauge: {
          // Counters and gauges share the point-filling loop below. Only the container the points
          // go into differs.
          google::protobuf::RepeatedPtrField<vn::otlp::NumberDataPoint>* points;
          if (m.kind == InstrumentKind::kCounter) {
            auto* sum = metric->mutable_sum();
            sum->set_aggregation_temporality(ToProto(m.temporality));
            sum->set_is_monotonic(true);
            points = sum->mutable_data_points();
          } else {
            points = metric->mutable_gauge()->mutable_data_points();
          }
          for (const auto& p : m.points) {
            auto* dp = points->Add();
            SetPointAttrs(dp, p.attributes);
            dp->set_start_time_unix_nano(p.start_unix_nano);
            dp->set_time_unix_nano(p.time_unix_nano);
            dp->set_as_int(p.int_value);
          }
          break;
        }
        case InstrumentKind::kHistogram: {
          auto* h = metric->mutable_histogram();
          h->set_aggregation_temporality(ToProto(m.temporality));
          for (const auto& p : m.points) {
            auto* dp = h->add_data_points();
            SetPointAttrs(dp, p.attributes);
            dp->set_start_time_unix_nano(p.start_unix_nano);
            dp->set_time_unix_nano(p.time_unix_nano);
            dp->set_count(p.count);
            dp->set_sum(p.sum);
            for (uint64_t b : p.bucket_counts) dp->add_bucket_counts(b);
            for (double b : m.bounds) dp->add_explicit_bounds(b);
            dp->set_min(p.min);
            dp->set_max(p.max);
          }
          break;
        }
      }
    }
  }
  return req.SerializeAsString();
}

// ---- periodic reader ----

PeriodicReader::PeriodicReader(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                               OTLPConfig config, OTLPSend send)
    : interval_(interval), timeout_(timeout), config_(std::move(config)), send_(std::move(send)) {}

PeriodicReader::~PeriodicReader() { Stop(); }

// The flag is set under the lock so the push thread's wait predicate sees it. The notify then
// wakes the thread early instead of letting it sleep out the interval. Join waits for any export
// already in progress.
void PeriodicReader::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  task_.Join();
}

Temporality PeriodicReader::TemporalityFor(InstrumentKind kind) const {
  switch (kind) {
    case InstrumentKind::kCounter: return config_.counter_temporality;
    case InstrumentKind::kHistogram: return config_.histogram_temporality;
    // Gauges are always cumulative, whatever the preference says.
    case InstrumentKind::kGauge: return Temporality::kCumulative;
  }
  return Temporality::kCumulative;
}

void PeriodicReader::Start() {
  // The wait returns true when stop_ is set, and the loop then exits without exporting. The lock
  // is released during each export, so Stop can set the flag while a push is running. Each push
  // gets its own timeout.
  task_ = Go("metrics-export", [this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (cv_.wait_for(lock, interval_, [this] { return stop_; })) break;
      lock.unlock();
      auto [ctx, cancel] = WithTimeout(Background(), timeout_);
      // A failed push is only logged. The loop keeps going, and the next tick collects again.
      if (Error err = ExportOnce(ctx)) Log().Warn("client metrics: export failed", {Err(err)});
      cancel();
      lock.lock();
    }
  });
}

Error PeriodicReader::ExportOnce(const Context& ctx) {
  ResourceMetrics rm = Collect();
  return send_(ctx, EncodeOTLPRequest(rm));
}

Error PeriodicReader::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Checking and setting the flag under the lock means only the first call exports. Later calls
    // return success.
    if (shut_down_) return kOk;
    shut_down_ = true;
  }
  // The push thread is stopped before the final export so that it cannot run an export at the same
  // time.
  Stop();
  // The last export: what was recorded since the previous push.
  auto [export_ctx, cancel] = WithTimeout(ctx, timeout_);
  Error err = ExportOnce(export_ctx);
  cancel();
  return err;
}

}  // namespace vn::observability
