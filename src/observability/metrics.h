// Client metrics of vn-service: what the monitoring engine and the snapshot and upload workers
// measure. The process-wide recorder does nothing until InitClientMetrics installs one backed by
// the metrics pipeline, so recording sites never ask whether metrics are on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "observability/otlp.h"
#include "observability/prometheus.h"
#include "observability/resource.h"
#include "observability/sdk.h"

namespace vn::observability {

using Duration = std::chrono::nanoseconds;

// Recording never fails towards the caller; every operation is safe from many threads at once.
class ClientMetrics {
 public:
  virtual ~ClientMetrics() = default;
  virtual void RecordFSEvent() = 0;
  virtual void RecordDebounceExpiration() = 0;
  virtual void RecordReenumeration(Duration d) = 0;
  virtual void RecordCandidatesQueued() = 0;
  virtual void RecordCandidatesRejectedTimestamp() = 0;
  virtual void RecordCandidatesRejectedHash() = 0;
  virtual void RecordSnapshotsCreated() = 0;
  virtual void RecordCompileInitDuration(Duration d) = 0;
  virtual void SetWatchedGames(int64_t n) = 0;
  virtual void SetWatchedRoots(int64_t n) = 0;
  virtual void RecordArchiveSizeBytes(int64_t bytes) = 0;
  virtual void RecordBuildDuration(Duration d) = 0;
  // `outcome`: "success" or "error".
  virtual void RecordUploadAttempt(std::string_view outcome) = 0;
  virtual void RecordUploadShortCircuit() = 0;
  virtual void RecordUploadDuration(Duration d) = 0;
  virtual void RecordUploadRetry() = 0;
};

class NoopClientMetrics final : public ClientMetrics {
 public:
  void RecordFSEvent() override {}
  void RecordDebounceExpiration() override {}
  void RecordReenumeration(Duration) override {}
  void RecordCandidatesQueued() override {}
  void RecordCandidatesRejectedTimestamp() override {}
  void RecordCandidatesRejectedHash() override {}
  void RecordSnapshotsCreated() override {}
  void RecordCompileInitDuration(Duration) override {}
  void SetWatchedGames(int64_t) override {}
  void SetWatchedRoots(int64_t) override {}
  void RecordArchiveSizeBytes(int64_t) override {}
  void RecordBuildDuration(Duration) override {}
  void RecordUploadAttempt(std::string_view) override {}
  void RecordUploadShortCircuit() override {}
  void RecordUploadDuration(Duration) override {}
  void RecordUploadRetry() override {}
};

// The shared do-nothing recorder.
std::shared_ptr<ClientMetrics> Noop();

// The process-wide recorder, read at the moment of measurement.
ClientMetrics& globalClientMetrics();
// Installs the process-wide recorder (nullptr installs the do-nothing one). Called once at
// start-up before any worker records.
void SetClientMetrics(std::shared_ptr<ClientMetrics> metrics);

// The 17 instruments on `meter` (nullptr gives the do-nothing recorder).
Result<std::shared_ptr<ClientMetrics>> NewClientMetricsFromMeter(Meter* meter);

struct ClientMetricsHandle {
  std::shared_ptr<ClientMetrics> Metrics;
  // Present only when exposure was asked for: the "/metrics" handler.
  std::shared_ptr<PrometheusHandler> PrometheusHTTP;
  bool OTLPEnabled = false;

  // Shuts the provider down (the OTLP reader exports one last time); nothing without one.
  Error Shutdown(const Context& ctx);

  std::shared_ptr<MeterProvider> provider;
};

// Decides where measurements go: OTLP/HTTP export when OTEL_EXPORTER_OTLP_METRICS_ENDPOINT or
// OTEL_EXPORTER_OTLP_ENDPOINT is set (blank counts as unset), the Prometheus handler when
// `expose`, or nowhere. NEW_RELIC_LICENSE_KEY becomes an "api-key" export header in memory only:
// it never enters the process environment (which every child would inherit) nor a log record.
Result<ClientMetricsHandle> InitClientMetrics(const Context& ctx, bool expose);
// The same with the OTLP sender made by `make_sender` (tests).
Result<ClientMetricsHandle> InitClientMetricsWith(const Context& ctx, bool expose,
                                                   const std::function<OTLPSend(const OTLPConfig&)>& make_sender);

}  // namespace vn::observability
