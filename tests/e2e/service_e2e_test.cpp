// vn-service as a user meets it: start, a second start, stop, and what its logs hold.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vn::e2e {
namespace {

class ServiceE2E : public testing::Test {
 protected:
  void SetUp() override { home_.Set("VN_API_URL", backend_.URL()); }

  FakeBackend backend_;
  TempHome home_;
};

// The released program carries none of the seams that the tests' own build of it sets.
TEST(ReleasedService, ReadsNoTestSeam) {
  const std::string program = ReadFile(VN_SERVICE_BIN);
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.find("VN_TEST_"), std::string::npos);
  // The tests' build does carry them: the search would see one.
  EXPECT_NE(ReadFile(VN_SERVICE_SEAMS_BIN).find("VN_TEST_RESTORE_PAUSE"), std::string::npos);
}

TEST_F(ServiceE2E, ASecondInstanceSaysAlreadyRunningAndLeavesTheFirstOnesArchives) {
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  // An archive the running instance is about to upload.
  const std::string archive = home_.CacheDir() + "/pending.tar.lz4";
  WriteFile(archive, "in flight");

  auto second = RunProgram(home_, VN_SERVICE_BIN, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(LastLine(second.output), "vn-service is already running");
  EXPECT_TRUE(Exists(archive)) << "a second start removed a running instance's archive";
  EXPECT_TRUE(Exists(home_.SocketPath()));

  auto status = RunVn(home_, {"service", "status"});
  EXPECT_EQ(status.status, 0) << status.output;
}

// Open descriptors of a process.
int OpenFds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(ServiceE2E, ConnectionsClosedByTheirClientsReleaseTheirDescriptors) {
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  auto status = RunVn(home_, {"service", "status"});  // one client came and went
  ASSERT_EQ(status.status, 0) << status.output;
  const int before = OpenFds(svc.Pid());

  constexpr int kClients = 100;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", home_.SocketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return OpenFds(svc.Pid()) >= before + kClients; })) << OpenFds(svc.Pid());
  // The clients hang up and no other call comes: the service lets their connections go anyway.
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return OpenFds(svc.Pid()) <= before + 10; }))
      << OpenFds(svc.Pid()) << " descriptors open, " << before << " before the clients came";
}

TEST_F(ServiceE2E, ACommandWhoseServiceCannotStartSaysWhy) {
  const std::string dir = home_.Root() + "/run/varnel";
  WriteFile(dir + "/placeholder", "");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // not private: the service refuses to serve there
  const std::string service_bin = VN_SERVICE_BIN;
  home_.Set("PATH", service_bin.substr(0, service_bin.rfind('/')) + ":/usr/bin:/bin");  // vn starts it from there
  auto login = RunVn(home_, {"auth", "login", "--email", "player@example.com"});
  EXPECT_EQ(login.status, 1) << login.output;
  EXPECT_NE(login.output.find("Error: vn-service failed to start (exit 1): "), std::string::npos) << login.output;
  EXPECT_NE(login.output.find("not private to this user (mode 0755)"), std::string::npos) << login.output;
  EXPECT_EQ(login.output.find("vn-service is not running"), std::string::npos) << login.output;
}

TEST_F(ServiceE2E, TermStopsCleanlyAndLeavesNoSocketNorArchive) {
  WriteFile(home_.CacheDir() + "/left.tar.lz4.tmp", "left over");
  WriteFile(home_.CacheDir() + "/keep.tar", "not ours");
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  EXPECT_FALSE(Exists(home_.CacheDir() + "/left.tar.lz4.tmp"));
  WriteFile(home_.CacheDir() + "/late.tar.lz4", "made while running");

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  EXPECT_EQ(LastLine(svc.Stderr()).find("vn-service stopped") != std::string::npos, true) << svc.Stderr();
  const std::string log = ReadFile(home_.LogFile());
  EXPECT_NE(log.find("\"vn-service shutting down (draining)\""), std::string::npos);
  EXPECT_NE(log.find("\"vn-service stopped\""), std::string::npos);
  EXPECT_FALSE(Exists(home_.SocketPath()));
  EXPECT_FALSE(Exists(home_.CacheDir() + "/late.tar.lz4"));
  EXPECT_TRUE(Exists(home_.CacheDir() + "/keep.tar"));
}

// A client that set up its connection and then reads nothing (vn waiting at a prompt between its
// calls reads only while a call runs) never answers the end of the stream: the stop does not wait
// out its grace for it.
TEST_F(ServiceE2E, AStopDoesNotWaitForAClientThatReadsNothing) {
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", home_.SocketPath().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The client's preface, its settings and the acknowledgement of the server's; then the server's
  // own settings arrive, and the client reads no more.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            std::string("\0\0\0\x04\0\0\0\0\0", 9) + std::string("\0\0\0\x04\x01\0\0\0\0", 9);
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  char head[9];
  ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  EXPECT_EQ(ReadFile(home_.LogFile()).find("rpc: graceful stop timed out; forcing"), std::string::npos)
      << svc.Stderr();
  ::close(fd);
}

TEST_F(ServiceE2E, AShutdownCallStopsTheService) {
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  auto stop = RunVn(home_, {"service", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  EXPECT_FALSE(Exists(home_.SocketPath()));
}

TEST_F(ServiceE2E, ARunsLogsHoldNoSecret) {
  const std::string secret = "pw-0bd41c7e";
  std::string url = backend_.URL();
  url.insert(url.find("://") + 3, "alice:" + secret + "@");
  home_.Set("VN_API_URL", url);
  home_.Set("VN_LOG_LEVEL", "trace");
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  RunVn(home_, {"service", "status"});
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.Wait(), 0) << svc.Stderr();

  const std::string log = ReadFile(home_.LogFile());
  EXPECT_NE(log.find("\"config\""), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(svc.Stderr().find(secret), std::string::npos) << svc.Stderr();
}

TEST_F(ServiceE2E, SignalsDuringADrainForceTheStop) {
  Service svc(home_);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  svc.Signal(SIGTERM);
  svc.Signal(SIGTERM);
  svc.Signal(SIGTERM);  // a third one changes nothing
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  EXPECT_NE(ReadFile(home_.LogFile()).find("\"vn-service stopped\""), std::string::npos);
}

}  // namespace
}  // namespace vn::e2e

namespace vn::e2e {
namespace {

TEST(Demo, WalksTheRoadAndLeavesNothingRunning) {
  TempHome home;  // the demo makes its own home; this one only keeps TMPDIR private
  home.Set("BUILD_DIR", VN_BUILD_DIR);
  auto r = RunProgram(home, VN_SOURCE_DIR "/scripts/demo", {});
  EXPECT_EQ(r.status, 0) << r.output;
  // Every step of the road, in its order.
  size_t at = 0;
  for (const char* mark : {"Logged in as player@example.com", "Now monitoring Half Life at ",
                           "==> the save's history", "Restore complete. Files written to ",
                           "identical: every byte came back", "vn-service stopped.",
                           "==> done: the service stopped"}) {
    const size_t found = r.output.find(mark, at);
    EXPECT_NE(found, std::string::npos) << "missing after offset " << at << ": " << mark << "\n" << r.output;
    if (found != std::string::npos) at = found;
  }
  // Its home lived under TMPDIR and is gone, socket and all.
  EXPECT_TRUE(WaitUntil([&] {
    auto left = RunProgram(home, "/usr/bin/find", {home.Root(), "-name", "vn-demo-*"});
    return left.output.empty();
  })) << "the demo left its home behind";
}

}  // namespace
}  // namespace vn::e2e
