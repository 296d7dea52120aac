// vn's side of starting vn-service: find it, start it in the background and print the outcome
// (a line, or a JSON document with --json) on standard output.
#pragma once

#include <string>

#include "base/error.h"

namespace vn::vncli {

Result<std::string> resolveServiceBinary();
// Success also for a JSON run whose child failed: the document tells it.
Error startBackground(const std::string& binary);

}  // namespace vn::vncli
