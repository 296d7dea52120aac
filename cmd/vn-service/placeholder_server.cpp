/*
 * Answers the placeholder's two RPCs from the options it was built with. GetStatus reports build
 * facts, uptime, a signed-out state and the drain flag, while Shutdown passes the request's force
 * flag to the injected callback.
 */
#include "placeholder_server.h"

#include "base/log.h"

namespace vn::service {

namespace v2 = client::v2;

grpc::Status PlaceholderServer::GetStatus(grpc::ServerContext*, const v2::GetStatusRequest*,
                                          v2::GetStatusResponse* resp) {
  Log().Debug("rpc: GetStatus");
  resp->set_version(opts_.version);
  resp->set_build_commit(opts_.build_commit);
  resp->set_build_time(opts_.build_time);
  resp->set_api_url(opts_.api_url);
  // Whole seconds since opts_.started, truncated by duration_cast: 90.9 s reports 90.
  resp->set_uptime_seconds(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                            opts_.started)
                               .count());
  resp->mutable_auth_state()->set_logged_in(false);
  // With no draining pointer set, this reports not draining.
  resp->set_is_draining(opts_.draining && opts_.draining->load());
  Log().Debug("rpc: GetStatus ok");
  return grpc::Status::OK;
}

grpc::Status PlaceholderServer::Shutdown(grpc::ServerContext*, const v2::ShutdownRequest* req,
                                         v2::ShutdownResponse*) {
  Log().Info("rpc: Shutdown", {F("force", req->force())});
  // With no callback set, the call still answers OK but stops nothing.
  if (opts_.shutdown) opts_.shutdown(req->force());
  Log().Info("rpc: Shutdown ok");
  return grpc::Status::OK;
}

}  // namespace vn::service
