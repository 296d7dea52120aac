#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <string_view>

#include "platform/ipc/ipc.h"

namespace vn::ipc {

namespace {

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
  // The probe only proves that the service accepts connections; gRPC makes its own.
  if (auto probe = DialSocket(options); !probe) return Fail(probe.error());
  // gRPC takes "unix:" with a relative or an absolute path ("unix://" would need an absolute one).
  grpc::ChannelArguments args = options.channel_args ? *options.channel_args : grpc::ChannelArguments();
  // Calls are never retried behind the caller's back; a caller's own setting wins.
  if (!HasArg(args, GRPC_ARG_ENABLE_RETRIES)) args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel("unix:" + p, grpc::InsecureChannelCredentials(), args);
}

}  // namespace vn::ipc
