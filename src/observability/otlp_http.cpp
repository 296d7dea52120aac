/*
 * Provides the HTTP sender the periodic reader uses. Each call POSTs the encoded request to the
 * configured URL, with the configured headers, a protobuf content type and, if asked, a gzip body.
 * Transport failures, statuses outside 200 to 299, and collector answers reporting rejected data
 * points all become errors.
 */
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstring>

#include "base/format.h"
#include "httpclient/httpclient.h"
#include "observability/otlp.h"
#include "observability/otlp_metrics.pb.h"

namespace vn::observability {

namespace {

// Copies the input into buffers handed out by the gzip stream, and hands back the unused tail of
// the last buffer with BackUp so it is not compressed. The inner scope closes the stream before
// the string is returned, so the sink holds the finished output.
Result<std::string> Gzip(const std::string& in) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::GzipOutputStream::Options options;
    options.format = google::protobuf::io::GzipOutputStream::GZIP;
    google::protobuf::io::GzipOutputStream gz(&sink, options);
    size_t done = 0;
    while (done < in.size()) {
      void* buf = nullptr;
      int size = 0;
      if (!gz.Next(&buf, &size)) return Fail(Error::New("otlp: gzip failed"));
      size_t n = std::min(static_cast<size_t>(size), in.size() - done);
      std::memcpy(buf, in.data() + done, n);
      done += n;
      if (n < static_cast<size_t>(size)) gz.BackUp(static_cast<int>(static_cast<size_t>(size) - n));
    }
    if (!gz.Close()) return Fail(Error::New("otlp: gzip failed"));
  }
  return out;
}

}  // namespace

OTLPSend NewOTLPHTTPSender(const OTLPConfig& config) {
  httpclient::TransportOptions options;
  options.ca_file = config.ca_file;
  // A single client, built from the config's certificate file and timeout, is shared by every call
  // the returned function makes.
  auto client = std::make_shared<httpclient::Client>(httpclient::Transport::New(options),
                                                     std::chrono::duration_cast<httpclient::Duration>(config.timeout));
  return [client, config](const Context& ctx, const std::string& body) -> Error {
    httpclient::Request req;
    req.method = "POST";
    req.url = config.url;
    for (const auto& [name, value] : config.headers) req.headers.Set(name, value);
    req.headers.Set("Content-Type", "application/x-protobuf");
    req.headers.Set("User-Agent", "vn-service");
    std::string payload = body;
    if (config.gzip) {
      auto zipped = Gzip(body);
      if (!zipped) return zipped.error();
      payload = std::move(*zipped);
      req.headers.Set("Content-Encoding", "gzip");
    }
    req.body = httpclient::Body::FromString(std::move(payload));
    auto resp = client->Do(ctx, req);
    if (!resp) return Errorf("otlp: export: %w", resp.error());
    // Any status outside 200 to 299 is an error, with the status text in the message.
    if (resp->status_code < 200 || resp->status_code > 299) {
      return Errorf("otlp: export: collector answered %q", resp->status);
    }
    vn::otlp::ExportMetricsServiceResponse answer;
    // An empty or unparsable answer still counts as success. Only a parsed partial success with
    // rejected points greater than zero fails.
    if (!resp->body.empty() && answer.ParseFromString(resp->body) && answer.has_partial_success() &&
        answer.partial_success().rejected_data_points() > 0) {
      return Errorf("otlp: export: %d data points rejected: %s", answer.partial_success().rejected_data_points(),
                    answer.partial_success().error_message());
    }
    return kOk;
  };
}

}  // namespace vn::observability
