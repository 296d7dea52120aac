// Reaching vn-service: dial its socket and, when nothing answers, start the service program
// detached, judge its first 200 ms and dial again after 500 ms, 1 s and 2 s.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace vn {
class Clock;
}  // namespace vn

namespace vn::gui {

// The marker an already running instance leaves on a second instance's standard error.
inline constexpr std::string_view kAlreadyRunningMarker = "vn-service is already running";

// What the start reads of the process and the system; unset members use the real ones.
struct ServiceStarter {
  std::function<Result<std::shared_ptr<grpc::Channel>>()> dial;
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<std::string>()> executablePath;
  Clock* clock = nullptr;
  // The early-exit window, 200 ms unless a test shortens it.
  std::chrono::milliseconds early_exit_window{200};

  Result<std::shared_ptr<grpc::Channel>> dialService() const;
  Result<std::string> resolveServiceBinary() const;
  Error startBackground(const std::string& program) const;
};

bool isExecutable(const std::string& path);

}  // namespace vn::gui
