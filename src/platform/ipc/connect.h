// Socket helpers shared by the listener and the dial.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace vn::ipc::internal {

inline constexpr std::chrono::milliseconds kProbeTimeout{200};
inline constexpr size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;  // 107: room for the NUL

// The address of `path`, which must be at most kMaxPathBytes long.
sockaddr_un Address(const std::string& path);

// Connects to the Unix stream socket at `path` without waiting longer than `timeout`. A full
// backlog fails at once with EAGAIN. Errors are bare system errors ("connection refused").
Result<UniqueFd> Connect(const std::string& path, std::chrono::milliseconds timeout);

// Opens the socket folder after checking that it is a real folder of this user that nobody else
// can enter. Errors: "ipc: socket dir %q: ..." (ErrUnsafeSocketDir when it is not private).
Result<UniqueFd> OpenPrivateDir(const std::string& dir);

}  // namespace vn::ipc::internal
