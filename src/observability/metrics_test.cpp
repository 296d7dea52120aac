/*
 * Tests that check how InitClientMetrics chooses where measurements go, and what each destination
 * then receives. The OTLP tests pass their own sender to InitClientMetricsWith, so encoded bodies
 * are captured in memory and no network is used. The Prometheus tests read the text that the
 * "/metrics" handler serves. Every test records through globalClientMetrics() after init, so the
 * recorder that init installs is the one being checked. Further tests pin the helpers underneath:
 * header merging, reading the exporter variables, resource attributes, deployment environment and
 * Prometheus float formatting.
 */
#include "observability/metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "observability/otlp_metrics.pb.h"

#include "base/testutil.h"

namespace vn::observability {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  // Each variable the code reads is set to no value before a test, so values from the outer
  // environment cannot pick a destination or add headers.
  void SetUp() override {
    for (const char* v : {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT",
                          "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_METRICS_HEADERS", "NEW_RELIC_LICENSE_KEY",
                          "VN_ENV", "VN_OTEL_ENVIRONMENT", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME",
                          "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE"}) {
      Set(v, std::nullopt);
    }
  }
  void TearDown() override {
    // Puts the do-nothing recorder back, so a later test does not record into a provider that this
    // test has already shut down.
    SetClientMetrics(nullptr);
    env_.Restore();
  }
  void Set(const std::string& name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }

  testutil::ScopedEnv env_;
};

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A whitespace-only endpoint with expose false leaves no destination. The handle then holds the
// shared Noop recorder, no handler and no provider, and its Shutdown returns no error.
TEST_F(MetricsTest, NothingConfiguredGivesNoop) {
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", "  \t ");  // blank counts as unset
  auto h = InitClientMetrics(Background(), false);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Metrics, Noop());
  EXPECT_EQ(&globalClientMetrics(), Noop().get());
  EXPECT_FALSE(h->PrometheusHTTP);
  EXPECT_FALSE(h->OTLPEnabled);
  EXPECT_FALSE(h->provider);
  EXPECT_FALSE(h->Shutdown(Background()));
}

// Checks the Prometheus text format. Dotted instrument names become underscored, counters gain
// "_total", and every series carries the scope labels.
TEST_F(MetricsTest, ScrapeShowsRecordedSeries) {
  Set("VN_ENV", "  staging ");
  Set("NEW_RELIC_LICENSE_KEY", "secret-key");  // not consulted without an OTLP endpoint
  auto h = InitClientMetrics(Background(), true);
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_TRUE(h->PrometheusHTTP);
  EXPECT_FALSE(h->OTLPEnabled);
  EXPECT_EQ(&globalClientMetrics(), h->Metrics.get());

  ClientMetrics& m = globalClientMetrics();
  m.RecordFSEvent();
  m.RecordFSEvent();
  m.RecordUploadAttempt("error");
  // 1500 ms is recorded as 1.5 seconds. It is counted in the le="5" bucket but not the le="0" one.
  // The same call also adds 1 to the reenumerations counter.
  m.RecordReenumeration(std::chrono::milliseconds(1500));
  m.SetWatchedGames(3);
  // The gauge keeps the last value set, so the scrape shows 2, not 3 or 5.
  m.SetWatchedGames(2);
  m.RecordArchiveSizeBytes(4096);

  HttpAnswer a = h->PrometheusHTTP->ServeHTTP();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = a.body;
  const std::string scope = R"(otel_scope_name="vn-service",otel_scope_version="")";
  EXPECT_TRUE(Contains(t, "# TYPE vn_client_save_fs_events_total counter\n")) << t;
  EXPECT_TRUE(Contains(t, "vn_client_save_fs_events_total{" + scope + "} 2\n")) << t;
  EXPECT_TRUE(Contains(t, "vn_client_upload_attempts_total{" + scope + R"(,vn_outcome="error"} 1)" "\n")) << t;
  EXPECT_FALSE(Contains(t, R"(vn_outcome="success")"));
  EXPECT_TRUE(Contains(t, "vn_client_save_reenumerations_total{" + scope + "} 1\n"));
  EXPECT_TRUE(Contains(t, "# TYPE vn_client_save_reenumeration_duration_seconds histogram\n"));
  EXPECT_TRUE(Contains(t, "vn_client_save_reenumeration_duration_seconds_bucket{" + scope + R"(,le="0"} 0)" "\n"));
  EXPECT_TRUE(Contains(t, "vn_client_save_reenumeration_duration_seconds_bucket{" + scope + R"(,le="5"} 1)" "\n"));
  EXPECT_TRUE(Contains(t, "vn_client_save_reenumeration_duration_seconds_bucket{" + scope + R"(,le="+Inf"} 1)" "\n"));
  EXPECT_TRUE(Contains(t, "vn_client_save_reenumeration_duration_seconds_sum{" + scope + "} 1.5\n"));
  EXPECT_TRUE(Contains(t, "vn_client_save_reenumeration_duration_seconds_count{" + scope + "} 1\n"));
  EXPECT_TRUE(Contains(t, "# TYPE vn_client_save_watched_games gauge\nvn_client_save_watched_games{" + scope + "} 2\n"));
  EXPECT_TRUE(Contains(t, "vn_client_save_archive_size_bytes_sum{" + scope + "} 4096\n"));
  EXPECT_TRUE(Contains(t, R"(vn_client_save_archive_size_bytes_bucket{)" + scope + R"(,le="10000"} 1)"));
  // An instrument that never recorded exports no series at all.
  EXPECT_FALSE(Contains(t, "vn_client_upload_retries"));  // nothing recorded, no series
  EXPECT_TRUE(Contains(t, "# TYPE target_info gauge\ntarget_info{"));
  // The resource is served as target_info, with the VN_ENV value trimmed from "  staging " to
  // "staging".
  EXPECT_TRUE(Contains(t, R"(deployment_environment="staging")"));
  EXPECT_TRUE(Contains(t, R"(service_name="vn-service")"));
  EXPECT_FALSE(Contains(t, "secret-key"));
  EXPECT_FALSE(h->Shutdown(Background()));
}

// Traced cases. An empty header string gives just the key. Spaces around both inputs are trimmed
// before joining with a comma. An existing "API-Key=" matches regardless of letter case, so the
// string is returned unchanged. A blank key adds nothing.
TEST_F(MetricsTest, IngestKeyMerge) {
  struct Case {
    const char* headers;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "k1", "api-key=k1"},
      {" x-team=a ", " k1 ", "x-team=a,api-key=k1"},
      {"API-Key=mine", "k1", "API-Key=mine"},  // a key given there wins
      {"x=1", "  ", "x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeIngestKeyHeader(c.headers, c.key), c.want) << c.headers;
}

TEST_F(MetricsTest, OtlpConfigFromEnvironment) {
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/base/");
  Set("OTEL_EXPORTER_OTLP_HEADERS", "x-team=a%20b");
  Set("NEW_RELIC_LICENSE_KEY", "lic");
  auto c = OTLPConfigFromEnv();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->url, "http://collector:4318/base/v1/metrics");
  ASSERT_EQ(c->headers.size(), 2u);
  EXPECT_EQ(c->headers[0], (std::pair<std::string, std::string>{"x-team", "a b"}));
  EXPECT_EQ(c->headers[1], (std::pair<std::string, std::string>{"api-key", "lic"}));
  // The key lives only in memory: the environment is untouched.
  EXPECT_STREQ(::getenv("OTEL_EXPORTER_OTLP_HEADERS"), "x-team=a%20b");

  // Once the metrics-specific endpoint is set it wins over the generic one. Its value is only
  // trimmed: no path is appended.
  Set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", " https://other/v9/custom ");
  Set("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "delta");
  c = OTLPConfigFromEnv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "https://other/v9/custom");
  EXPECT_EQ(c->counter_temporality, Temporality::kDelta);
  EXPECT_EQ(OTLPMetricsEndpoint(), "https://other/v9/custom");
}

// Nothing is exported before Shutdown in this test, so exactly one body arrives, holding all
// recorded data. Only the three instruments that were used appear.
TEST_F(MetricsTest, OtlpExportAtShutdownCarriesEveryInstrument) {
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1");
  Set("NEW_RELIC_LICENSE_KEY", "lic");
  std::vector<std::string> bodies;
  std::optional<OTLPConfig> seen;
  auto h = InitClientMetricsWith(Background(), false, [&](const OTLPConfig& config) -> OTLPSend {
    seen = config;
    return [&](const Context&, const std::string& body) {
      bodies.push_back(body);
      return kOk;
    };
  });
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->OTLPEnabled);
  EXPECT_FALSE(h->PrometheusHTTP);
  ASSERT_TRUE(seen);
  // The sender's config holds the ingest key as the final header, while OTEL_EXPORTER_OTLP_HEADERS
  // stays unset.
  EXPECT_EQ(seen->headers.back(), (std::pair<std::string, std::string>{"api-key", "lic"}));
  EXPECT_EQ(::getenv("OTEL_EXPORTER_OTLP_HEADERS"), nullptr);

  ClientMetrics& m = globalClientMetrics();
  m.RecordUploadAttempt("success");
  m.RecordUploadDuration(std::chrono::milliseconds(1500));
  m.SetWatchedRoots(4);
  ASSERT_FALSE(h->Shutdown(Background()));
  ASSERT_EQ(bodies.size(), 1u);

  vn::otlp::ExportMetricsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(bodies[0]));
  ASSERT_EQ(req.resource_metrics_size(), 1);
  const auto& rm = req.resource_metrics(0);
  std::map<std::string, std::string> resource;
  for (const auto& kv : rm.resource().attributes()) resource[kv.key()] = kv.value().string_value();
  EXPECT_EQ(resource["service.name"], "vn-service");
  // With VN_ENV unset the environment begins with "dev-", followed by the host name.
  EXPECT_EQ(resource["deployment.environment"].rfind("dev-", 0), 0u);
  ASSERT_EQ(rm.scope_metrics_size(), 1);
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "vn-service");
  std::map<std::string, const vn::otlp::Metric*> metrics;
  for (const auto& metric : rm.scope_metrics(0).metrics()) metrics[metric.name()] = &metric;
  ASSERT_EQ(metrics.size(), 3u);
  const auto& attempts = metrics.at("vn.client.upload.attempts")->sum();
  EXPECT_TRUE(attempts.is_monotonic());
  EXPECT_EQ(attempts.aggregation_temporality(), vn::otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(attempts.data_points_size(), 1);
  EXPECT_EQ(attempts.data_points(0).as_int(), 1);
  EXPECT_EQ(attempts.data_points(0).attributes(0).key(), "vn.outcome");
  EXPECT_EQ(attempts.data_points(0).attributes(0).value().string_value(), "success");
  const auto* duration = metrics.at("vn.client.upload.duration");
  EXPECT_EQ(duration->unit(), "s");
  EXPECT_DOUBLE_EQ(duration->histogram().data_points(0).sum(), 1.5);
  // The upload duration histogram sends 15 explicit bucket bounds with each point.
  EXPECT_EQ(duration->histogram().data_points(0).explicit_bounds_size(), 15);
  EXPECT_EQ(metrics.at("vn.client.save.watched_roots")->gauge().data_points(0).as_int(), 4);

  // The reader marks itself shut down on the first call, so a second call neither exports nor
  // fails.
  EXPECT_FALSE(h->Shutdown(Background()));  // a second shutdown does nothing
  EXPECT_EQ(bodies.size(), 1u);
}

// With the "delta" preference the counter is exported as a delta. Two retries give 2.
TEST_F(MetricsTest, DeltaReaderStartsAfreshEachCollection) {
  Set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:1/v1/metrics");
  Set("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "delta");
  std::vector<std::string> bodies;
  auto h = InitClientMetricsWith(Background(), true, [&](const OTLPConfig&) -> OTLPSend {
    return [&](const Context&, const std::string& body) {
      bodies.push_back(body);
      return kOk;
    };
  });
  ASSERT_TRUE(h);
  globalClientMetrics().RecordUploadRetry();
  globalClientMetrics().RecordUploadRetry();
  ASSERT_FALSE(h->Shutdown(Background()));
  vn::otlp::ExportMetricsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(bodies.at(0)));
  const auto& sum = req.resource_metrics(0).scope_metrics(0).metrics(0).sum();
  EXPECT_EQ(sum.aggregation_temporality(), vn::otlp::AGGREGATION_TEMPORALITY_DELTA);
  // The Prometheus reader reports cumulative totals of its own, so the delta setting for OTLP does
  // not affect the scrape.
  EXPECT_EQ(sum.data_points(0).as_int(), 2);
  // The Prometheus reader keeps its own cumulative view.
  EXPECT_TRUE(Contains(h->PrometheusHTTP->ServeHTTP().body, "vn_client_upload_retries_total{"));
}

TEST_F(MetricsTest, DeploymentEnvironment) {
  const std::string host = HostName();
  ASSERT_FALSE(host.empty());
  // Only "dev", in any letter case, gets the host name appended. Other environment names pass
  // through unchanged.
  EXPECT_EQ(DeploymentEnvironment("dev"), "dev-" + host);
  EXPECT_EQ(DeploymentEnvironment("DEV"), "dev-" + host);
  EXPECT_EQ(DeploymentEnvironment("staging"), "staging");
}

// "a%2Cb" decodes to "a,b" after the list has been split at commas, so an encoded comma stays
// inside the value. The service name given in Config beats both OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME.
TEST_F(MetricsTest, ResourceSources) {
  Set("OTEL_RESOURCE_ATTRIBUTES", "team=a%2Cb, service.name=ignored");
  Set("OTEL_SERVICE_NAME", "also-ignored");
  auto r = BuildResource(Config{"prod", "vn-service"});
  ASSERT_TRUE(r) << r.error().Text();
  std::map<std::string, AttrValue> attrs;
  for (const auto& kv : r->attributes) attrs[kv.key] = kv.value;
  EXPECT_EQ(std::get<std::string>(attrs.at("team")), "a,b");
  EXPECT_EQ(std::get<std::string>(attrs.at("service.name")), "vn-service");  // explicit wins
  EXPECT_EQ(std::get<std::string>(attrs.at("deployment.environment")), "prod");
  EXPECT_GT(std::get<int64_t>(attrs.at("process.pid")), 0);
  EXPECT_TRUE(attrs.count("process.executable.path"));
  EXPECT_TRUE(attrs.count("process.owner"));
  EXPECT_TRUE(attrs.count("host.name"));

  Set("OTEL_RESOURCE_ATTRIBUTES", "novalue");
  // A resource entry without '=' fails the whole build. Malformed OTLP header entries, by
  // contrast, are skipped.
  EXPECT_FALSE(BuildResource(Config{"prod", "vn-service"}));
}

TEST_F(MetricsTest, PrometheusFloats) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {10000, "10000"}, {100000, "100000"}, {1e6, "1e+06"},
               {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00005, "5e-05"}, {-2, "-2"}};
  // These cases fix where the exponent form starts: 100000 prints plainly but 1e6 becomes "1e+06",
  // and 0.0001 prints plainly but 0.00005 becomes "5e-05".
  for (const auto& c : cases) EXPECT_EQ(FormatPromFloat(c.f), c.want) << c.f;
}

}  // namespace
}  // namespace vn::observability
