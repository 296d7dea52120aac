// vn's side of starting vn-service: find it, start it in the background and print the outcome
// (a line, or a JSON document with --json) on standard output.
#pragma once

#include <string>

#include "base/error.h"

namespace vn::vncli {

Result<std::string> resolveServiceBinary();
// Success also for a JSON run whose child failed: the document tells it. For the automatic start
// of the other commands (`auto_start`) a failed child is an error after its document as well, so
// the command ends at once instead of dialing a service that is gone.
Error startBackground(const std::string& binary, bool auto_start = false);

}  // namespace vn::vncli
