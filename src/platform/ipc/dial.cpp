#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/paths.h"
#include "platform/ipc/connect.h"
#include "platform/ipc/ipc.h"

namespace vn::ipc {

namespace {

using namespace std::chrono_literals;

bool HasArg(const grpc::ChannelArguments& args, std::string_view key) {
  grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i) {
    if (key == c.args[i].key) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> Dial(const DialOptions& options) {
  RouteGrpcLogs();
  const std::string p = SocketPath();
  if (p.size() > internal::kMaxPathBytes) return Fail(Errorf("ipc: dial %q: %w", p, ErrPathTooLong));
  // A full backlog means a busy but live service: retry until the probe's time is up.
  const auto deadline = std::chrono::steady_clock::now() + internal::kProbeTimeout;
  Result<UniqueFd> probe;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    probe = internal::Connect(p, std::max(left, std::chrono::milliseconds(1)));
    if (probe || !Is(probe.error(), EAGAIN) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  if (!probe) return Fail(Errorf("ipc: dial %q: %w", p, probe.error()));
  // Only a private folder keeps others from swapping the socket between this check and gRPC's
  // own connection.
  if (auto dir = internal::OpenPrivateDir(path::Dir(p)); !dir) return Fail(Errorf("ipc: dial %q: %w", p, dir.error()));
  auto uid = options.peer_uid ? options.peer_uid(probe->get()) : PeerUid(probe->get());
  if (!uid) return Fail(Errorf("ipc: dial %q: %w", p, uid.error()));
  if (*uid != ::geteuid()) return Fail(Errorf("ipc: dial %q: %w (uid %d)", p, ErrForeignPeer, *uid));
  probe->reset();
  // gRPC takes "unix:" with a relative or an absolute path ("unix://" would need an absolute one).
  grpc::ChannelArguments args = options.channel_args ? *options.channel_args : grpc::ChannelArguments();
  // Calls are never retried behind the caller's back; a caller's own setting wins.
  if (!HasArg(args, GRPC_ARG_ENABLE_RETRIES)) args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel("unix:" + p, grpc::InsecureChannelCredentials(), args);
}

}  // namespace vn::ipc
