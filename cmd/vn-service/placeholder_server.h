// PLACEHOLDER until the service's RPC handlers land: serves GetStatus and Shutdown only; every
// other call answers UNIMPLEMENTED. It tracks no operations, so the drain never waits on one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "rpc/server.h"

namespace vn::service {

class PlaceholderServer final : public rpc::UnimplementedVarnelServer {
 public:
  struct Options {
    std::string version, build_commit, build_time, api_url;
    std::chrono::steady_clock::time_point started;
    const std::atomic<bool>* draining = nullptr;
    std::function<void(bool force)> shutdown;
  };
  explicit PlaceholderServer(Options opts) : opts_(std::move(opts)) {}

  grpc::Status GetStatus(grpc::ServerContext* ctx, const client::v2::GetStatusRequest* req,
                         client::v2::GetStatusResponse* resp) override;
  grpc::Status Shutdown(grpc::ServerContext* ctx, const client::v2::ShutdownRequest* req,
                        client::v2::ShutdownResponse* resp) override;

  // Queued or running operations: none are tracked yet.
  int ActiveOperations() const { return 0; }

 private:
  Options opts_;
};

}  // namespace vn::service
