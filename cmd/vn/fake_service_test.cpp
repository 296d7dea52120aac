/*
 * Implements the fake's handlers, the server that hosts them on a temporary socket, and a runner
 * for the real binary. Every handler starts with FAKE_PROLOGUE: it waits unlocked while its call
 * is held, then holds mu for the rest of the handler, records the call name and returns any
 * configured failure. Tests read the recorded fields under mu, because the handlers run on the
 * serving thread. FakeService listens, starts the server and serves on its own thread, and its
 * destructor stops and joins that thread.
 */
#include "fake_service.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/ipc/ipc.h"

namespace vn::vncli::testing {

// Caller holds mu. The call is recorded before the failure lookup, so failed attempts are counted
// too.
bool FakeVarnel::Failing(const std::string& call, grpc::Status* st) {
  calls.push_back(call);
  auto it = fail.find(call);
  if (it == fail.end()) return false;
  *st = it->second;
  return true;
}

// mu is held only for the check, so the 5 ms polling loop leaves other calls and test reads free.
// After cancellation the handler still runs the rest of its prologue.
void FakeVarnel::WaitIfHeld(grpc::ServerContext* ctx, const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!held.contains(call)) return;
  }
  while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> lock(mu);
  cancelled.push_back(call);
}

// WaitIfHeld locks mu itself, so it must come before this lock_guard or the handler would
// deadlock. The guard lasts until the handler returns.
#define FAKE_PROLOGUE(name)                 \
  WaitIfHeld(ctx, name);                    \
  std::lock_guard<std::mutex> lock(mu);     \
  if (grpc::Status st; Failing(name, &st)) return st;

grpc::Status FakeVarnel::Shutdown(grpc::ServerContext* ctx, const v2::ShutdownRequest*, v2::ShutdownResponse*) {
  FAKE_PROLOGUE("Shutdown");
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::GetStatus(grpc::ServerContext* ctx, const v2::GetStatusRequest*, v2::GetStatusResponse* r) {
  FAKE_PROLOGUE("GetStatus");
  // Queued replies are used once each, then `status` answers every later call.
  if (!statuses.empty()) {
    *r = statuses.front();
    statuses.pop_front();
  } else {
    *r = status;
  }
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::Login(grpc::ServerContext* ctx, const v2::LoginRequest* r, v2::LoginResponse* out) {
  FAKE_PROLOGUE("Login");
  login = *r;
  *out->mutable_auth_state() = auth;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::GetAuthStatus(grpc::ServerContext* ctx, const v2::GetAuthStatusRequest*,
                                       v2::GetAuthStatusResponse* out) {
  FAKE_PROLOGUE("GetAuthStatus");
  *out->mutable_auth_state() = auth;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::CreateLoginAction(grpc::ServerContext* ctx, const v2::CreateLoginActionRequest* r,
                                           v2::CreateLoginActionResponse* out) {
  FAKE_PROLOGUE("CreateLoginAction");
  login_action_request = *r;
  *out = login_action;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::GetLoginAction(grpc::ServerContext* ctx, const v2::GetLoginActionRequest*,
                                        v2::GetLoginActionResponse* out) {
  FAKE_PROLOGUE("GetLoginAction");
  out->set_status(login_action_status);
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::ConsumeLoginAction(grpc::ServerContext* ctx, const v2::ConsumeLoginActionRequest*,
                                            v2::ConsumeLoginActionResponse* out) {
  FAKE_PROLOGUE("ConsumeLoginAction");
  *out->mutable_auth_state() = auth;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::ListCatalogGames(grpc::ServerContext* ctx, const v2::ListCatalogGamesRequest*,
                                          v2::ListCatalogGamesResponse* out) {
  FAKE_PROLOGUE("ListCatalogGames");
  *out = catalog;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::GetCatalogGame(grpc::ServerContext* ctx, const v2::GetCatalogGameRequest* r,
                                        v2::GetCatalogGameResponse* out) {
  FAKE_PROLOGUE("GetCatalogGame");
  // An unknown id still answers OK, with the game left unset.
  if (auto it = catalog_games.find(r->game_id()); it != catalog_games.end()) *out->mutable_game() = it->second;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::MonitorGame(grpc::ServerContext* ctx, const v2::MonitorGameRequest* r,
                                     v2::MonitorGameResponse* out) {
  FAKE_PROLOGUE("MonitorGame");
  monitor = *r;
  out->mutable_state()->set_game_id(r->game_id());
  // The path is fixed whatever game was asked for.
  out->mutable_state()->set_monitored_path("/saves/here");
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::ListMonitoredGames(grpc::ServerContext* ctx, const v2::ListMonitoredGamesRequest*,
                                            v2::ListMonitoredGamesResponse* out) {
  FAKE_PROLOGUE("ListMonitoredGames");
  *out = games;
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::GetMonitoredGame(grpc::ServerContext* ctx, const v2::GetMonitoredGameRequest* r,
                                          v2::GetMonitoredGameResponse* out) {
  FAKE_PROLOGUE("GetMonitoredGame");
  // There is no break, so the last match wins. No match leaves the game unset and still answers
  // OK.
  for (const auto& g : games.games()) {
    if (g.game_id() == r->game_id()) *out->mutable_game() = g;
  }
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::StopGame(grpc::ServerContext* ctx, const v2::StopGameRequest*, v2::StopGameResponse*) {
  FAKE_PROLOGUE("StopGame");
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::ListSaveHistory(grpc::ServerContext* ctx, const v2::ListSaveHistoryRequest* r,
                                         v2::ListSaveHistoryResponse* out) {
  FAKE_PROLOGUE("ListSaveHistory");
  // The request is recorded before validation, so rejected requests appear too. An unknown save id
  // inserts and returns an empty history.
  history_requests.push_back(*r);
  if (r->save_id().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "save_id is required");
  *out = history[r->save_id()];
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::CreateSnapshot(grpc::ServerContext* ctx, const v2::CreateSnapshotRequest*, v2::Operation* out) {
  FAKE_PROLOGUE("CreateSnapshot");
  // The op ids are fixed and differ from RestoreSnapshot's, so tests can tell the two apart.
  out->set_op_id("op-1");
  out->set_state(v2::OPERATION_STATE_QUEUED);
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::RestoreSnapshot(grpc::ServerContext* ctx, const v2::RestoreSnapshotRequest* r,
                                         v2::Operation* out) {
  FAKE_PROLOGUE("RestoreSnapshot");
  restore = *r;
  out->set_op_id("op-2");
  out->set_state(v2::OPERATION_STATE_QUEUED);
  return grpc::Status::OK;
}
grpc::Status FakeVarnel::GetOperation(grpc::ServerContext* ctx, const v2::GetOperationRequest*, v2::Operation* out) {
  FAKE_PROLOGUE("GetOperation");
  // The front is popped only while more than one reply remains. [QUEUED, COMPLETED] answers
  // QUEUED, then COMPLETED on every later call. An empty queue gives NOT_FOUND.
  if (operations.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no operation");
  *out = operations.front();
  if (operations.size() > 1) operations.pop_front();
  return grpc::Status::OK;
}

FakeService::FakeService() {
  // The socket sits under the fixture's temporary folder, which tests also pass to vn as HOME.
  socket_ = dir_ / "run/vn.sock";
  // VN_IPC_PATH is set through a scoped guard around ipc::Listen, so the listener binds at
  // socket_. Programs under test get the path from their own environment list.
  testutil::ScopedEnv env;
  env.Set("VN_IPC_PATH", socket_);
  auto l = ipc::Listen();
  // Failures throw, so a fixture that cannot listen or start fails at construction.
  if (!l) throw std::runtime_error("listen: " + l.error().Text());
  listener_ = std::move(*l);
  auto s = rpc::RpcServer::Start(&impl_, {});
  if (!s) throw std::runtime_error("server: " + s.error().Text());
  server_ = std::move(*s);
  // A server that does not serve fails the calls of every test that uses it.
  serving_ = std::thread([this] { IgnoreError(server_->Serve(*listener_)); });
}

FakeService::~FakeService() {
  // A zero grace period stops the server at once. The join then waits for Serve to return.
  server_->Stop(std::chrono::milliseconds(0));
  serving_.join();
}

// The child gets /dev/null as stdin, and stdout and stderr go to files in a temporary folder that
// are read back after it exits.
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  testutil::TempDir tmp("vn-run");
  std::string out_path = tmp / "out", err_path = tmp / "err";
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  bool has_path = false;
  // A default PATH is added only when the caller's list has none.
  for (const auto& e : env) has_path = has_path || e.starts_with("PATH=");
  if (!has_path) env_s.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> argv, envp;
  // The char pointers point into argv_s and env_s, which must stay unchanged until execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps the originals from leaking into the program. The dup2 copies onto 0 to 2 do
  // not carry the flag, so they survive exec.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // In the child, a failed execve ends it with 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  RunResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its status. A signal gives its negated number, so death by SIGKILL gives
  // -9.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  // A missing output file reads as empty text.
  r.out = ReadFile(out_path).value_or("");
  r.err = ReadFile(err_path).value_or("");
  return r;
}

}  // namespace vn::vncli::testing
