// Prometheus text exposition of everything a provider records: a pulling reader with its own
// (cumulative) aggregation, and the handler the service serves at "/metrics". Series are named by
// the usual OpenTelemetry-to-Prometheus translation (dots to underscores, unit suffixes "_seconds"
// and "_bytes", "_total" on counters), carry otel_scope_name and otel_scope_version, and the
// resource is published as target_info.
#pragma once

#include <memory>
#include <string>

#include "observability/sdk.h"

namespace vn::observability {

class PrometheusReader final : public Reader {
 public:
  Temporality TemporalityFor(InstrumentKind) const override { return Temporality::kCumulative; }
  Error Shutdown(const Context&) override { return kOk; }
};

// What an HTTP handler answers.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Serves the text exposition of one reader's collection.
class PrometheusHandler {
 public:
  explicit PrometheusHandler(std::shared_ptr<PrometheusReader> reader) : reader_(std::move(reader)) {}
  HttpAnswer ServeHTTP() const;

 private:
  std::shared_ptr<PrometheusReader> reader_;
};

inline constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The text exposition of a collection.
std::string RenderPrometheusText(const ResourceMetrics& rm);
// A float the way the exposition writes it (shortest form, exponent from 1e+06 up).
std::string FormatPromFloat(double f);

}  // namespace vn::observability
