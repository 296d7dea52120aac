// vn-service as a user meets it: start, a second start, stop, and what its logs hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness.h"

namespace vn::e2e {
namespace {

class ServiceE2E : public testing::Test {
 protected:
  void SetUp() override { home_.Set("VN_API_URL", backend_.URL()); }

  FakeBackend backend_;
  TempHome home_;
};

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
