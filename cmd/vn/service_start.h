// vn's side of starting vn-service: find it, start it in the background and print the outcome
// (a line, or a JSON document with --json) on standard output.
#pragma once

#include <string>

#include "base/error.h"

namespace vn::cli {
struct StartOptions;
}  // namespace vn::cli

namespace vn::vncli {

Result<std::string> resolveServiceBinary();
// Starts the service and prints the outcome once it is known: "started" once a dial of `start`
// succeeded, else the child's own failure. The child's environment is vn's (with --verbose, its
// log level debug); start.env is ignored. Success also for a JSON run whose child failed: the
// document tells it. For the automatic start of the other commands (`auto_start`) a failed child
// is an error after its document as well, so the command ends at once.
Error startBackground(const std::string& binary, const cli::StartOptions& start, bool auto_start = false);

}  // namespace vn::vncli
