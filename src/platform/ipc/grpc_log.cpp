/*
 * Sends gRPC's log output through the program's logger. Each gRPC severity maps to a log level,
 * and each message carries its source file and line. The hook is installed at most once per
 * process.
 */
#include <grpc/support/log.h>

#include <mutex>

#include "base/log.h"
#include "platform/ipc/ipc.h"

namespace vn::ipc {

namespace {

void LogFromGrpc(gpr_log_func_args* args) {
  // Severities not listed below fall back to error.
  LogLevel level = LogLevel::kError;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = LogLevel::kDebug; break;
    case GPR_LOG_SEVERITY_INFO: level = LogLevel::kInfo; break;
    case GPR_LOG_SEVERITY_ERROR: level = LogLevel::kError; break;
  }
  Log().Log(level, std::string("grpc: ") + (args->message ? args->message : ""),
            {F("file", args->file ? args->file : ""), F("line", args->line)});
}

}  // namespace

void RouteGrpcLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(LogFromGrpc); });
}

}  // namespace vn::ipc
