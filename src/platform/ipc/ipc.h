// The service's Unix socket: where it lives, the service's listener, and the clients' dial.
//
// The socket is private to the user: its folder must be ours, not a link, with no group or other
// access; the socket itself is 0600; both ends check the other's uid. Probe, removal of a stale
// socket and bind run under an flock in the socket folder so two starting services cannot both win.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace vn::ipc {

// The socket path, resolved from the environment at every call: VN_IPC_PATH unchanged, else
// XDG_RUNTIME_DIR/varnel/vn.sock, else (TMPDIR or "/tmp")/varnel-$USER/vn.sock. Never empty.
std::string SocketPath();

extern const Error ErrClosed;           // Accept after Close
extern const Error ErrPathTooLong;      // longer than a Unix socket address can hold
extern const Error ErrUnsafeSocketDir;  // the folder is not private to this user
extern const Error ErrNotSocket;        // something other than a socket sits at the path
extern const Error ErrForeignSocket;    // a stale socket of another user sits at the path
extern const Error ErrForeignPeer;      // the other end runs as another user

// The uid of the process at the other end of a connected Unix socket.
using PeerUidReader = std::function<Result<uid_t>(int fd)>;
Result<uid_t> PeerUid(int fd);

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& Path() const { return path_; }

  // Waits for the next connection from a process of this user and returns it (blocking mode,
  // close-on-exec). Connections of other users are closed and logged. ErrClosed once Close ran.
  Result<UniqueFd> Accept();

  // Wakes Accept, stops the socket and removes the socket file when it is still the one we
  // bound. Safe from any thread, more than once.
  void Close();

  // Seam for tests that cannot switch users.
  void SetPeerUidReader(PeerUidReader reader) { peer_uid_ = std::move(reader); }

 private:
  friend Result<std::unique_ptr<Listener>> Listen();
  Listener(std::string path, UniqueFd dir, std::string name, UniqueFd fd, UniqueFd wake, dev_t dev, ino_t ino);

  std::string path_;
  UniqueFd dir_;      // the socket folder, so Close finds the file whatever the working folder
  std::string name_;  // the socket's name in it
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that Close signals
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> closed_{false};
  PeerUidReader peer_uid_;
};

// Creates the service's listening socket at SocketPath(). A live socket there (it accepts, or its
// backlog is full) fails with "ipc: listen unix %q: address already in use" (wraps EADDRINUSE);
// a stale socket of ours is replaced.
Result<std::unique_ptr<Listener>> Listen();

struct DialOptions {
  // Extra channel settings, applied after ours.
  const grpc::ChannelArguments* channel_args = nullptr;
  // Seam for tests that cannot switch users.
  PeerUidReader peer_uid;
};

// Connects to the service at SocketPath() within 200 ms and checks that its folder is private and
// that the other end runs as this user; returns that connection (non-blocking, close-on-exec).
// Errors: "ipc: dial %q: %w" with the path and the cause (ENOENT, ECONNREFUSED, ErrPathTooLong,
// ErrUnsafeSocketDir, ErrForeignPeer). Calls on a connection the caller frames itself go over it.
Result<UniqueFd> DialSocket(const DialOptions& options = {});

// DialSocket's checks (the connection is then closed), then the RPC channel ("unix:" + path, no
// transport security, no retries). The channel connects on the first call and reconnects after a
// broken connection.
Result<std::shared_ptr<grpc::Channel>> Dial(const DialOptions& options = {});

// Sends gRPC's own log output through our logger instead of raw to standard error. Dial and the
// RPC server call it; calling it again does nothing.
void RouteGrpcLogs();

}  // namespace vn::ipc
