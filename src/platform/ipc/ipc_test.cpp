/*
 * Tests the Unix-socket IPC layer. It checks how SocketPath derives the socket path from the
 * environment, and how Listen builds a private folder and socket, refuses live sockets and foreign
 * entries, and replaces stale ones. It also checks that Accept filters peers by uid, retries when
 * descriptors run out and wakes on Close, and that Dial and DialSocket check the service before
 * use. The IpcTest fixture gives each test a fresh temporary root and points VN_IPC_PATH at
 * root/run/vn.sock, so Listen and Dial aim there until a test changes the variable.
 * Error-returning helpers are false on success, so ASSERT_FALSE on them checks that they worked.
 */
#include "platform/ipc/ipc.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"

namespace vn::ipc {
namespace {

// A null value unsets the variable, so a table row can tell "not set" apart from "set to empty".
void SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(SocketPath, FromTheEnvironment) {
  struct Case {
    const char* ipc;
    const char* xdg;
    const char* tmp;
    const char* user;
    const char* want;
  };
  // A non-empty VN_IPC_PATH is returned exactly as given, neither cleaned nor made absolute. An
  // empty or unset one falls to XDG_RUNTIME_DIR, whose trailing slash is dropped before
  // "/varnel/vn.sock" is added. Past that, TMPDIR (or /tmp) is cleaned and given "varnel-" plus
  // USER, which may be empty: "/var//tmp/./x/.." becomes "/var/tmp/varnel-/vn.sock".
  for (const Case& c : {
           Case{"relative/x.sock", "/run/user/1000", nullptr, "ana", "relative/x.sock"},
           Case{"/a//b/../c.sock", nullptr, nullptr, nullptr, "/a//b/../c.sock"},  // unchanged
           Case{"", "/run/user/1000/", nullptr, "ana", "/run/user/1000/varnel/vn.sock"},
           Case{nullptr, "", nullptr, "ana", "/tmp/varnel-ana/vn.sock"},
           Case{nullptr, nullptr, "", "ana", "/tmp/varnel-ana/vn.sock"},
           Case{nullptr, nullptr, "/var/tmp/", "", "/var/tmp/varnel-/vn.sock"},
           Case{nullptr, nullptr, "/var//tmp/./x/..", nullptr, "/var/tmp/varnel-/vn.sock"},
       }) {
    SetEnv("VN_IPC_PATH", c.ipc);
    SetEnv("XDG_RUNTIME_DIR", c.xdg);
    SetEnv("TMPDIR", c.tmp);
    SetEnv("USER", c.user);
    EXPECT_EQ(SocketPath(), c.want) << (c.ipc ? c.ipc : "-") << " " << (c.xdg ? c.xdg : "-") << " "
                                    << (c.tmp ? c.tmp : "-");
  }
}

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place; only the root is made here, so the run folder beneath it
    // is left for Listen or the test to create.
    char tmpl[] = "/tmp/vn-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/run";
    path_ = dir_ + "/vn.sock";
    ::setenv("VN_IPC_PATH", path_.c_str(), 1);
  }
  void TearDown() override { EXPECT_FALSE(RemoveAll(root_)); }

  // A socket file that nothing listens on, as a crashed service leaves it.
  void MakeStaleSocket() {
    ASSERT_FALSE(MkdirAll(dir_, 0700));
    // Binding creates the socket file. Closing without listening or unlinking leaves a file that
    // refuses every connect, which is the stale case Listen and Dial must handle.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  // Returns an empty UniqueFd when connect fails, so tests use the result as a yes/no check that
  // something is serving at the path.
  static UniqueFd ConnectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
  }

  std::string root_, dir_, path_;
};

TEST_F(IpcTest, ListenMakesAPrivateSocketAndCloseRemovesIt) {
  auto l = Listen();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Path(), path_);
  auto dir = Stat(dir_);
  ASSERT_TRUE(dir);
  // Masking with 077 looks only at the group and other bits; the owner's bits may be anything.
  EXPECT_EQ(dir->st_mode & 077, 0u);
  auto sock = Lstat(path_);
  ASSERT_TRUE(sock);
  EXPECT_TRUE(S_ISSOCK(sock->st_mode));
  EXPECT_EQ(sock->st_mode & 0777, 0600u);
  (*l)->Close();
  EXPECT_FALSE(Exists(path_));
  auto again = Listen();  // nothing to probe any more
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(IpcTest, LiveSocketIsRefusedAndLeftInPlace) {
  auto first = Listen();
  ASSERT_TRUE(first);
  auto second = Listen();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "ipc: listen unix \"" + path_ + "\": address already in use");
  EXPECT_TRUE(Is(second.error(), EADDRINUSE));
  EXPECT_TRUE(ConnectTo(path_));  // the first one still serves
}

// With only a stale file present, Listen removes it and binds anew; the connect followed by Accept
// shows the new socket really listens.
TEST_F(IpcTest, StaleSocketIsReplaced) {
  MakeStaleSocket();
  auto l = Listen();
  ASSERT_TRUE(l) << l.error().Text();
  UniqueFd c = ConnectTo(path_);
  ASSERT_TRUE(c);
  auto conn = (*l)->Accept();
  EXPECT_TRUE(conn) << conn.error().Text();
}

TEST_F(IpcTest, EntriesThatAreNotOurSocketAreRefused) {
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  ASSERT_FALSE(AtomicWriteFile(path_, "keep me"));
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), ErrNotSocket)) << l.error().Text();
  EXPECT_EQ(*ReadFile(path_), "keep me");
}

TEST_F(IpcTest, FolderMustBePrivate) {
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), ErrUnsafeSocketDir));
  EXPECT_EQ(l.error().Text(), "ipc: socket dir \"" + dir_ + "\": not private to this user (mode 0750)");
  EXPECT_EQ(Stat(dir_)->st_mode & 0777, 0750u);  // not silently changed

  // A link to a private folder is refused as well: someone else may own the link's target.
  std::string target = root_ + "/real";
  ASSERT_FALSE(MkdirAll(target, 0700));
  std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ::setenv("VN_IPC_PATH", (link + "/vn.sock").c_str(), 1);
  l = Listen();
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), ErrUnsafeSocketDir)) << l.error().Text();
}

TEST_F(IpcTest, TooLongPathFails) {
  std::string p = "/tmp/" + std::string(103, 'x');  // 108 bytes
  ::setenv("VN_IPC_PATH", p.c_str(), 1);
  // sun_path holds 108 bytes including the terminating NUL, so 107 is the longest usable path.
  // "/tmp/" plus 103 bytes is one too many for both Listen and Dial.
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), ErrPathTooLong));
  EXPECT_EQ(l.error().Text(), "ipc: listen unix \"" + p + "\": socket path longer than 107 bytes");
  auto d = Dial();
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrPathTooLong));
}

TEST_F(IpcTest, ConcurrentListensHaveExactlyOneWinner) {
  // Odd rounds start from a stale socket, so the race runs both on an empty path and on stale-file
  // replacement; the barrier releases both threads together.
  for (int round = 0; round < 20; ++round) {
    if (round % 2 == 1) MakeStaleSocket();
    std::barrier sync(2);
    Result<std::unique_ptr<Listener>> results[2];
    auto run = [&](int i) {
      sync.arrive_and_wait();
      results[i] = Listen();
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    int wins = 0;
    for (auto& r : results) {
      if (r) {
        wins++;
      } else {
        EXPECT_TRUE(Is(r.error(), EADDRINUSE)) << r.error().Text();
      }
    }
    ASSERT_EQ(wins, 1) << "round " << round;
    EXPECT_TRUE(ConnectTo(path_));
  }
}

TEST_F(IpcTest, AcceptDropsOtherUsers) {
  auto l = Listen();
  ASSERT_TRUE(l);
  int calls = 0;
  (*l)->SetPeerUidReader([&](int fd) -> Result<uid_t> {
    auto uid = PeerUid(fd);
    return calls++ == 0 ? *uid + 1 : *uid;
  });
  UniqueFd stranger = ConnectTo(path_);
  UniqueFd friendly = ConnectTo(path_);
  ASSERT_TRUE(stranger && friendly);
  ASSERT_EQ(::write(friendly.get(), "x", 1), 1);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn);
  char c = 0;
  EXPECT_EQ(::read(conn->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(::read(stranger.get(), &c, 1), 0);  // closed on it
}

TEST_F(IpcTest, AcceptOutOfDescriptorsWaitsAndRetries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer runtimes need descriptors of their own and would fail under a limit that leaves none
  // free.
  GTEST_SKIP() << "sanitizers need free descriptors";
#endif
  auto l = Listen();
  ASSERT_TRUE(l);
  UniqueFd client = ConnectTo(path_);
  ASSERT_TRUE(client);
  ScopedLogCapture logs(LogLevel::kWarn);
  // No descriptor above the ones open now can be made, so accept fails with EMFILE until the
  // limit comes back.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // F_DUPFD from 0 returns the lowest free descriptor, so every number below it is in use. With 0
  // to 9 open it returns 10, and a limit of 10 leaves no number a new descriptor could take.
  int highest = ::fcntl(0, F_DUPFD, 0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = highest;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  Result<UniqueFd> got;
  std::thread t([&] { got = (*l)->Accept(); });
  for (int i = 0; i < 2000 && !logs->Has("ipc: accept failed; retrying"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Restoring the limit is what lets Accept's next retry succeed, so the join can only come after
  // it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  t.join();
  ASSERT_TRUE(logs->Has("ipc: accept failed; retrying"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(::write(client.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(got->get(), &c, 1), 1);
}

TEST_F(IpcTest, CloseWakesAccept) {
  auto l = Listen();
  ASSERT_TRUE(l);
  Result<UniqueFd> got;
  // The thread may enter Accept before or after Close runs; the test expects ErrClosed either way.
  std::thread t([&] { got = (*l)->Accept(); });
  (*l)->Close();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed));
}

TEST_F(IpcTest, DialNeedsALiveServiceOfThisUser) {
  // The RPC channel's dial and the plain connection's make the same checks with the same errors.
  const std::vector<std::pair<std::string, std::function<Error(const DialOptions&)>>> dials = {
      {"Dial", [](const DialOptions& o) { auto d = Dial(o); return d ? kOk : d.error(); }},
      {"DialSocket", [](const DialOptions& o) { auto d = DialSocket(o); return d ? kOk : d.error(); }},
  };
  // Each variant runs the same sequence of cases. No file gives ENOENT, a stale file gives
  // "connection refused", and a live listener succeeds. A folder open to others gives
  // ErrUnsafeSocketDir, and a peer with another uid gives ErrForeignPeer.
  for (const auto& [name, dial] : dials) {
    SCOPED_TRACE(name);
    (void)::unlink(path_.c_str());
    Error err = dial({});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), "ipc: dial \"" + path_ + "\": no such file or directory");
    EXPECT_TRUE(Is(err, ENOENT));

    MakeStaleSocket();
    err = dial({});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), "ipc: dial \"" + path_ + "\": connection refused");

    ASSERT_EQ(::unlink(path_.c_str()), 0);
    auto l = Listen();
    ASSERT_TRUE(l);
    err = dial({});
    EXPECT_TRUE(err.ok()) << err.Text();

    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // others could swap the socket under us
    err = dial({});
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Is(err, ErrUnsafeSocketDir)) << err.Text();
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

    DialOptions stranger;
    // Reports the real peer uid plus one, so our own live listener looks like another user's
    // service.
    stranger.peer_uid = [](int fd) -> Result<uid_t> { return *PeerUid(fd) + 1; };
    err = dial(stranger);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Is(err, ErrForeignPeer)) << err.Text();
  }
}

TEST_F(IpcTest, RelativePath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Both calls run before returning to the old folder, and the chdir back comes before any ASSERT,
  // since a failing ASSERT returns at once and would leave later tests in the temporary root.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::setenv("VN_IPC_PATH", "relative/x.sock", 1);
  auto l = Listen();
  auto d = Dial();
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(Lstat(root_ + "/relative/x.sock"));
}

TEST(GrpcLogs, GoThroughOurLogger) {
  ScopedLogCapture capture;
  RouteGrpcLogs();
  RouteGrpcLogs();
  grpc_init();  // sets gRPC's own verbosity filter (errors by default)
  gpr_log(GPR_ERROR, "transport %s", "broke");
  auto rec = capture->Find("grpc: transport broke");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kError);
  EXPECT_FALSE(rec->Text("file").empty());
  grpc_shutdown();
}

}  // namespace
}  // namespace vn::ipc
