#include "observability/otlp.h"

namespace vn::observability {

// The HTTP transport of the code base is not part of this build yet: exports fail (and are
// logged by the reader) instead of being sent.
OTLPSend NewOTLPHTTPSender(const OTLPConfig&) {
  return [](const Context&, const std::string&) { return Error::New("otlp: no HTTP transport in this build"); };
}

}  // namespace vn::observability
