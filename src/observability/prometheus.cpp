/*
 * Turns a ResourceMetrics collection into Prometheus text. RenderPrometheusText groups every
 * metric of every scope into a family keyed by its translated name. Each data point becomes a
 * series labelled with its sanitized attributes plus otel_scope_name and otel_scope_version. A
 * target_info family carries the resource attributes, and families are written in name order with
 * series in label order. PrometheusHandler::ServeHTTP pulls a fresh collection from its reader on
 * each call and renders it. Series and Family hold pointers into the collection, so rendering must
 * finish while it is alive.
 */
#include "observability/prometheus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/json.h"

namespace vn::observability {

namespace {

// Metric-name characters: letters, '_' and ':' anywhere, digits only after the first position.
bool ValidNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

std::string SanitizeMetricName(std::string_view name) {
  std::string out;
  // Each invalid character becomes one '_', so the length never changes: "http.server.duration"
  // becomes "http_server_duration" and "9lives" becomes "_lives".
  for (size_t i = 0; i < name.size(); i++) out += ValidNameChar(name[i], i == 0) ? name[i] : '_';
  return out;
}

std::string SanitizeLabelName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Unlike metric names, ':' is not allowed here, while digits are allowed anywhere and are
    // handled afterwards.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  // A leading digit is kept but prefixed, so "9zone" becomes "key_9zone"; an empty name stays
  // empty.
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out = "key_" + out;
  return out;
}

std::string UnitSuffix(const std::string& unit) {
  static const std::map<std::string, std::string> suffixes = {
      {"1", "ratio"}, {"By", "bytes"}, {"s", "seconds"}, {"ms", "milliseconds"}, {"us", "microseconds"},
      {"ns", "nanoseconds"}, {"min", "minutes"}, {"h", "hours"}, {"d", "days"}, {"KiBy", "kibibytes"},
      {"MiBy", "mebibytes"}, {"GiBy", "gibibytes"}, {"KBy", "kilobytes"}, {"MBy", "megabytes"}, {"GBy", "gigabytes"},
      {"%", "percent"}};
  auto it = suffixes.find(unit);
  // Units not in the table add no suffix.
  return it == suffixes.end() ? "" : it->second;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string FamilyName(const MetricData& m) {
  std::string name = SanitizeMetricName(m.name);
  // The suffix is added only when the name does not already end in it, so a unit "s" turns
  // "latency" into "latency_seconds" but leaves "latency_seconds" alone.
  if (std::string suffix = UnitSuffix(m.unit); !suffix.empty() && !EndsWith(name, "_" + suffix)) {
    name += "_" + suffix;
  }
  // Applied after the unit suffix: a counter "requests" with unit "By" becomes
  // "requests_bytes_total".
  if (m.kind == InstrumentKind::kCounter && !EndsWith(name, "_total")) name += "_total";
  return name;
}

// Only backslash, double quote and newline are escaped; every other byte is copied as is.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string AttrText(const AttrValue& v) {
  // Resource attribute values of any variant alternative become label text; doubles use the
  // exposition float format.
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FormatPromFloat(*d);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // Only the string-list alternative reaches this point and is written through JsonWriter.
  JsonWriter w;
  w.StringArray(std::get<std::vector<std::string>>(v));
  return w.Take();
}

using Labels = std::vector<std::pair<std::string, std::string>>;  // sorted by name

// The optional extra label (used for "le") is appended after the sorted labels rather than merged
// into their order; with no labels and no extra the result is "{}".
std::string RenderLabels(const Labels& labels, const std::string& extra_name = "", const std::string& extra = "") {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name + "=\"" + EscapeLabelValue(value) + "\"";
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name + "=\"" + EscapeLabelValue(extra) + "\"";
  }
  return out + "}";
}

// One output line group: the sorted labels and the data point they came from, borrowed from the
// collection.
struct Series {
  Labels labels;
  const DataPoint* point;
  bool integer;
};

// metric stays null for the target_info family added by the renderer, which is how the render loop
// tells it apart.
struct Family {
  std::string type;
  std::string help;
  std::vector<Series> series;
  const MetricData* metric = nullptr;
};

}  // namespace

std::string FormatPromFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Without a precision, to_chars gives the shortest text that round-trips, so 0.1 stays "0.1".
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  auto e = s.find('e');
  int exp = 0;
  // The exponent text always starts with a sign character, so parsing begins two characters after
  // 'e' and the sign is applied separately.
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);  // after the sign
  if (s[e + 1] == '-') exp = -exp;
  // 1500000 is "1.5e+06" (exponent 6) and stays scientific; 1234.5 is "1.2345e+03" (exponent 3)
  // and is rewritten in fixed form as "1234.5".
  if (exp < -4 || exp >= 6) return std::string(s);  // "1.5e+06", "1e-05"
  char fixed[64];
  auto rf = std::to_chars(fixed, fixed + sizeof fixed, f, std::chars_format::fixed);
  return std::string(fixed, static_cast<size_t>(rf.ptr - fixed));
}

std::string RenderPrometheusText(const ResourceMetrics& rm) {
  std::map<std::string, Family> families;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      // Metrics whose names translate to the same family share it; the later metric's help, type
      // and metric pointer replace the earlier ones, while all their series are kept.
      Family& fam = families[FamilyName(m)];
      fam.metric = &m;
      fam.help = m.description;
      fam.type = m.kind == InstrumentKind::kCounter ? "counter"
                 : m.kind == InstrumentKind::kGauge ? "gauge"
                                                    : "histogram";
      for (const auto& p : m.points) {
        Labels labels;
        for (const auto& [k, v] : p.attributes) labels.emplace_back(SanitizeLabelName(k), v);
        labels.emplace_back("otel_scope_name", scope.name);
        labels.emplace_back("otel_scope_version", scope.version);
        // Pairs sort by label name, then by value, which also fixes the order used when series are
        // compared below.
        std::sort(labels.begin(), labels.end());
        fam.series.push_back({std::move(labels), &p, m.integer});
      }
    }
  }

  std::string out;
  // target_info sorts among the families like any other name.
  Family target;
  target.type = "gauge";
  target.help = "Target metadata";
  // emplace leaves an existing entry alone, so a metric already named target_info keeps its family
  // and is rendered as an ordinary metric.
  families.emplace("target_info", target);

  for (auto& [name, fam] : families) {
    out += "# HELP " + name + " " + fam.help + "\n";
    out += "# TYPE " + name + " " + fam.type + "\n";
    // Only the family inserted just above has a null metric.
    if (name == "target_info" && fam.metric == nullptr) {
      Labels labels;
      for (const auto& kv : rm.resource.attributes) labels.emplace_back(SanitizeLabelName(kv.key), AttrText(kv.value));
      std::sort(labels.begin(), labels.end());
      // The resource attributes ride on labels, and the sample value is always 1.
      out += name + RenderLabels(labels) + " 1\n";
      continue;
    }
    std::sort(fam.series.begin(), fam.series.end(), [](const Series& a, const Series& b) { return a.labels < b.labels; });
    for (const auto& s : fam.series) {
      const DataPoint& p = *s.point;
      if (fam.type != "histogram") {
        // Counters and gauges print their integer value through the float formatter, so 2000000
        // prints as "2e+06".
        out += name + RenderLabels(s.labels) + " " + FormatPromFloat(static_cast<double>(p.int_value)) + "\n";
        continue;
      }
      uint64_t cumulative = 0;
      const auto& bounds = fam.metric->bounds;
      // Buckets are cumulative: with bounds 0, 5, 10 and values 3 and 7, the lines read le="0" 0,
      // le="5" 1, le="10" 2. The last, unbounded bucket is not read here.
      for (size_t i = 0; i < bounds.size(); i++) {
        cumulative += i < p.bucket_counts.size() ? p.bucket_counts[i] : 0;
        out += name + "_bucket" + RenderLabels(s.labels, "le", FormatPromFloat(bounds[i])) + " " +
               FormatPromFloat(static_cast<double>(cumulative)) + "\n";
      }
      // The +Inf bucket always equals the total count, which covers values above the last bound.
      out += name + "_bucket" + RenderLabels(s.labels, "le", "+Inf") + " " +
             FormatPromFloat(static_cast<double>(p.count)) + "\n";
      out += name + "_sum" + RenderLabels(s.labels) + " " + FormatPromFloat(p.sum) + "\n";
      out += name + "_count" + RenderLabels(s.labels) + " " + FormatPromFloat(static_cast<double>(p.count)) + "\n";
    }
  }
  return out;
}

HttpAnswer PrometheusHandler::ServeHTTP() const {
  // Every call triggers a new collection, so a delta-temporality reader would be reset by each
  // scrape; this reader asks for cumulative.
  return HttpAnswer{200, kPrometheusContentType, RenderPrometheusText(reader_->Collect())};
}

}  // namespace vn::observability
