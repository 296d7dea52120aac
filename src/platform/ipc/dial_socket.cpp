// The client's connection with its checks, kept apart from the RPC channel so that a program that
// frames its own calls links no RPC runtime.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/paths.h"
#include "platform/ipc/connect.h"
#include "platform/ipc/ipc.h"

namespace vn::ipc {

Result<UniqueFd> DialSocket(const DialOptions& options) {
  using namespace std::chrono_literals;
  const std::string p = SocketPath();
  if (p.size() > internal::kMaxPathBytes) return Fail(Errorf("ipc: dial %q: %w", p, ErrPathTooLong));
  // A full backlog means a busy but live service: retry until the probe's time is up.
  const auto deadline = std::chrono::steady_clock::now() + internal::kProbeTimeout;
  Result<UniqueFd> conn;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    conn = internal::Connect(p, std::max(left, std::chrono::milliseconds(1)));
    if (conn || !Is(conn.error(), EAGAIN) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  if (!conn) return Fail(Errorf("ipc: dial %q: %w", p, conn.error()));
  // Only a private folder keeps others from swapping the socket between this check and a later
  // connection to the same path.
  if (auto dir = internal::OpenPrivateDir(path::Dir(p)); !dir) return Fail(Errorf("ipc: dial %q: %w", p, dir.error()));
  auto uid = options.peer_uid ? options.peer_uid(conn->get()) : PeerUid(conn->get());
  if (!uid) return Fail(Errorf("ipc: dial %q: %w", p, uid.error()));
  if (*uid != ::geteuid()) return Fail(Errorf("ipc: dial %q: %w (uid %d)", p, ErrForeignPeer, *uid));
  return conn;
}

}  // namespace vn::ipc
