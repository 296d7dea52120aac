/*
 * Provides the process-wide recorder of client metrics. A meter-backed recorder creates its
 * instruments once and forwards each Record or Set call to one of them, and a shared no-op
 * recorder stands in when nothing is exported. InitClientMetricsWith picks readers from the
 * environment and the expose flag, builds a meter provider, installs the recorder globally and
 * returns a handle whose Shutdown stops the provider. globalClientMetrics reads the installed raw
 * pointer without a lock, which SetClientMetrics supports by keeping every installed recorder
 * alive.
 */
#include "observability/metrics.h"

#include <atomic>
#include <cstdlib>

#include "base/env.h"
#include "base/format.h"
#include "base/text.h"
#include "observability/otlp.h"

namespace vn::observability {

namespace {

// Interval between periodic OTLP pushes.
constexpr auto kExportInterval = std::chrono::seconds(15);
constexpr char kMeterName[] = "vn-service";

// Example: 90061.5 s is 90061 whole seconds plus 500000000 ns, which gives 90061.5; converting the
// whole count at once would drop sub-second digits once it passes 2^53 ns.
double Seconds(Duration d) {
  // Whole seconds plus the remaining nanoseconds, so long spans keep their precision.
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

class OtelClientMetrics final : public ClientMetrics {
 public:
  // Every instrument is created once here from the meter; durations use the unit s and archive
  // sizes By.
  explicit OtelClientMetrics(Meter* m)
      : fsEvents(m->Int64Counter("vn.client.save.fs_events")),
        debounceExp(m->Int64Counter("vn.client.save.debounce_expirations")),
        reenums(m->Int64Counter("vn.client.save.reenumerations")),
        candidatesQueued(m->Int64Counter("vn.client.save.candidates_queued")),
        rejectedTimestamp(m->Int64Counter("vn.client.save.candidates_rejected_timestamp")),
        rejectedHash(m->Int64Counter("vn.client.save.candidates_rejected_hash")),
        snapshotsCreated(m->Int64Counter("vn.client.save.snapshots_created")),
        reenumDuration(m->Float64Histogram("vn.client.save.reenumeration.duration", "s")),
        compileInitDuration(m->Float64Histogram("vn.client.save.compile_init.duration", "s")),
        watchedGames(m->Int64Gauge("vn.client.save.watched_games")),
        watchedRoots(m->Int64Gauge("vn.client.save.watched_roots")),
        archiveSize(m->Int64Histogram("vn.client.save.archive_size_bytes", "By")),
        buildDuration(m->Float64Histogram("vn.client.save.build.duration", "s")),
        uploadAttempts(m->Int64Counter("vn.client.upload.attempts")),
        uploadShortCircuit(m->Int64Counter("vn.client.upload.short_circuits")),
        uploadDuration(m->Float64Histogram("vn.client.upload.duration", "s")),
        uploadRetries(m->Int64Counter("vn.client.upload.retries")) {}

  void RecordFSEvent() override { fsEvents->Add(1); }
  void RecordDebounceExpiration() override { debounceExp->Add(1); }
  // One re-enumeration both bumps the counter and adds its duration, in seconds, to the histogram.
  void RecordReenumeration(Duration d) override {
    reenums->Add(1);
    reenumDuration->Record(Seconds(d));
  }
  void RecordCandidatesQueued() override { candidatesQueued->Add(1); }
  void RecordCandidatesRejectedTimestamp() override { rejectedTimestamp->Add(1); }
  void RecordCandidatesRejectedHash() override { rejectedHash->Add(1); }
  void RecordSnapshotsCreated() override { snapshotsCreated->Add(1); }
  void RecordCompileInitDuration(Duration d) override { compileInitDuration->Record(Seconds(d)); }
  // Gauges take the latest count rather than adding to it.
  void SetWatchedGames(int64_t n) override { watchedGames->Record(n); }
  void SetWatchedRoots(int64_t n) override { watchedRoots->Record(n); }
  void RecordArchiveSizeBytes(int64_t bytes) override { archiveSize->Record(static_cast<double>(bytes)); }
  void RecordBuildDuration(Duration d) override { buildDuration->Record(Seconds(d)); }
  void RecordUploadAttempt(std::string_view outcome) override {
    // The outcome becomes the vn.outcome attribute, so attempts are counted separately for each
    // outcome.
    uploadAttempts->Add(1, {{"vn.outcome", std::string(outcome)}});
  }
  void RecordUploadShortCircuit() override { uploadShortCircuit->Add(1); }
  void RecordUploadDuration(Duration d) override { uploadDuration->Record(Seconds(d)); }
  void RecordUploadRetry() override { uploadRetries->Add(1); }

 private:
  Counter* fsEvents;
  Counter* debounceExp;
  Counter* reenums;
  Counter* candidatesQueued;
  Counter* rejectedTimestamp;
  Counter* rejectedHash;
  Counter* snapshotsCreated;
  Histogram* reenumDuration;
  Histogram* compileInitDuration;
  Gauge* watchedGames;
  Gauge* watchedRoots;
  Histogram* archiveSize;
  Histogram* buildDuration;
  Counter* uploadAttempts;
  Counter* uploadShortCircuit;
  Histogram* uploadDuration;
  Counter* uploadRetries;
};

// The installed recorder stays alive for the rest of the process once it was installed.
std::atomic<ClientMetrics*> g_metrics{nullptr};

// Returns the trimmed value of the first variable that holds more than whitespace. For example,
// VN_ENV of spaces and VN_OTEL_ENVIRONMENT of " prod " give prod; if both are blank, the result is
// empty.
std::string FirstNonBlank(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    std::string v = OsGetenv(name);
    if (!TrimSpace(v).empty()) return std::string(TrimSpace(v));
  }
  return "";
}

}  // namespace

std::shared_ptr<ClientMetrics> Noop() {
  // Function-local static: a single no-op instance, built on first call and shared by every
  // caller.
  static const std::shared_ptr<ClientMetrics> noop = std::make_shared<NoopClientMetrics>();
  return noop;
}

ClientMetrics& globalClientMetrics() {
  ClientMetrics* m = g_metrics.load(std::memory_order_acquire);
  // The acquire load pairs with the release store in SetClientMetrics, so a recorder published
  // there is seen fully built.
  return m ? *m : *Noop();
}

void SetClientMetrics(std::shared_ptr<ClientMetrics> metrics) {
  // Installing null installs the no-op recorder instead.
  if (!metrics) metrics = Noop();
  // Recording sites may still hold the previous recorder: keep every installed one alive.
  static std::mutex mu;
  static std::vector<std::shared_ptr<ClientMetrics>> keep;
  std::lock_guard lock(mu);
  // The recorder is owned by keep before its pointer is published; the vector only grows, by one
  // entry per call.
  keep.push_back(metrics);
  g_metrics.store(metrics.get(), std::memory_order_release);
}

Result<std::shared_ptr<ClientMetrics>> NewClientMetricsFromMeter(Meter* meter) {
  // A null meter is not an error; it yields the no-op recorder.
  if (meter == nullptr) return Noop();
  return std::shared_ptr<ClientMetrics>(std::make_shared<OtelClientMetrics>(meter));
}

Error ClientMetricsHandle::Shutdown(const Context& ctx) {
  // A handle without a provider, as the no-op path returns, shuts down at once.
  if (!provider) return kOk;
  return provider->Shutdown(ctx);
}

Result<ClientMetricsHandle> InitClientMetricsWith(const Context& ctx, bool expose,
                                                   const std::function<OTLPSend(const OTLPConfig&)>& make_sender) {
  const std::string endpoint = OTLPMetricsEndpoint();
  // With neither an OTLP endpoint nor local exposition, the no-op recorder is installed and the
  // handle has no provider.
  if (endpoint.empty() && !expose) {
    SetClientMetrics(Noop());
    return ClientMetricsHandle{Noop(), nullptr, false, nullptr};
  }

  std::vector<std::shared_ptr<Reader>> readers;
  std::shared_ptr<PeriodicReader> periodic;
  if (!endpoint.empty()) {
    auto config = OTLPConfigFromEnv();
    if (!config) return Fail(config.error());
    // The sender is made from the same config the reader gets; make_sender lets callers supply the
    // transport.
    periodic = std::make_shared<PeriodicReader>(kExportInterval, config->timeout, *config, make_sender(*config));
  }
  std::shared_ptr<PrometheusReader> prometheus;
  if (expose) prometheus = std::make_shared<PrometheusReader>();

  std::string env = FirstNonBlank("VN_ENV", "VN_OTEL_ENVIRONMENT");
  // A blank environment name falls back to dev.
  if (env.empty()) env = "dev";
  auto resource = BuildResource(Config{env, kMeterName});
  if (!resource) return Fail(resource.error());

  // Readers are attached only after the resource is built, so a resource failure drops the
  // periodic reader before it was ever started.
  if (periodic) readers.push_back(periodic);
  if (prometheus) readers.push_back(prometheus);
  auto provider = std::make_shared<MeterProvider>(std::move(*resource), readers);
  if (periodic) periodic->Start();

  auto metrics = NewClientMetricsFromMeter(provider->GetMeter(kMeterName));
  // If the recorder cannot be built, the provider is shut down, its result ignored, and the
  // original error is returned.
  if (!metrics) {
    (void)provider->Shutdown(ctx);
    return Fail(metrics.error());
  }
  SetClientMetrics(*metrics);
  ClientMetricsHandle handle;
  handle.Metrics = *metrics;
  if (prometheus) handle.PrometheusHTTP = std::make_shared<PrometheusHandler>(prometheus);
  // OTLPEnabled reflects only the endpoint, not whether Prometheus exposition is on.
  handle.OTLPEnabled = !endpoint.empty();
  handle.provider = provider;
  return handle;
}

Result<ClientMetricsHandle> InitClientMetrics(const Context& ctx, bool expose) {
  // Uses the OTLP HTTP sender as the transport.
  return InitClientMetricsWith(ctx, expose, NewOTLPHTTPSender);
}

}  // namespace vn::observability
