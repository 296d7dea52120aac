// The resource: the attributes attached to every exported measurement.
#pragma once

#include <string>

#include "base/error.h"
#include "observability/sdk.h"

namespace vn::observability {

struct Config {
  std::string Environment;
  std::string ServiceName;
};

// "dev" (any letter case) becomes "dev-" + the host name ("dev-unknown" without one); any other
// name is returned unchanged.
std::string DeploymentEnvironment(const std::string& name);

// Merges, later sources winning per key: OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME; the
// process (pid, executable name and path, arguments, owner, run time); then service.name,
// deployment.environment and host.name (when the host name is known). Any detection failure fails.
Result<Resource> BuildResource(const Config& config);

// The host name, or empty when it cannot be read.
std::string HostName();

}  // namespace vn::observability
