// OTLP export over HTTP with protobuf bodies: configuration from the standard OTLP exporter
// variables, the encoding of a collection, and the reader that pushes every 15 seconds and once
// more at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "observability/sdk.h"

namespace vn::observability {

struct OTLPConfig {
  std::string url;  // the full metrics URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
  std::string ca_file;  // PEM certificates trusted in place of the system's
  Temporality counter_temporality = Temporality::kCumulative;
  Temporality histogram_temporality = Temporality::kCumulative;
};

// The first of OTEL_EXPORTER_OTLP_METRICS_ENDPOINT and OTEL_EXPORTER_OTLP_ENDPOINT that is not
// blank, trimmed; empty when neither is set.
std::string OTLPMetricsEndpoint();

// `headers` ("k=v,k2=v2") with "api-key=<key>" appended unless it already names an api-key
// (letter case ignored) or the key is blank.
std::string MergeIngestKeyHeader(std::string_view headers, std::string_view key);

// Reads the exporter variables: endpoint (the signal-specific one as given, the generic one with
// "/v1/metrics" appended), headers (signal-specific replacing generic; the ingest key merged in),
// timeout, compression, certificate and temporality preference.
Result<OTLPConfig> OTLPConfigFromEnv();

// The protobuf ExportMetricsServiceRequest of one collection.
std::string EncodeOTLPRequest(const ResourceMetrics& rm);

// Sends one encoded request. The seam tests replace.
using OTLPSend = std::function<Error(const Context& ctx, const std::string& body)>;
// The sender over the code base's HTTP transport.
OTLPSend NewOTLPHTTPSender(const OTLPConfig& config);

// Collects and exports every `interval`, and once more at Shutdown.
class PeriodicReader final : public Reader {
 public:
  PeriodicReader(std::chrono::milliseconds interval, std::chrono::milliseconds timeout, OTLPConfig config,
                 OTLPSend send);
  ~PeriodicReader() override;

  Temporality TemporalityFor(InstrumentKind kind) const override;
  // Starts the periodic pushes (after the provider registered this reader).
  void Start();
  Error Shutdown(const Context& ctx) override;
  void Stop() override;

 private:
  Error ExportOnce(const Context& ctx);

  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  OTLPConfig config_;
  OTLPSend send_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool shut_down_ = false;
  Task task_;
};

}  // namespace vn::observability
