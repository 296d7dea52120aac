// Signing in: the password read on a real pseudo-terminal, and the browser sign-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "pty_vn.h"

namespace vn::vncli {
namespace {

namespace v2 = client::v2;
using testing::PtyVn;

// Each test gets a fresh fake service. Env gives vn only the socket path and a HOME inside the
// fixture's folder.
class LoginTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() { return {"VN_IPC_PATH=" + svc.socket(), "HOME=" + svc.dir()}; }
  testing::FakeService svc;
};

// Checks that the password is typed with echo off, never appears in output even with -v debug
// logging, that echo is back on at the end, and that the fake received both credentials.
TEST_F(LoginTest, PasswordIsReadWithoutEchoAndNeverShown) {
  svc.impl().auth.set_logged_in(true);
  svc.impl().auth.set_user_email("ann@example.com");
  PtyVn vn({"auth", "login", "-v"}, Env());
  ASSERT_TRUE(vn.ReadUntil("Email: ")) << vn.output;
  vn.Type("ann@example.com\n");
  ASSERT_TRUE(vn.ReadUntil("Password: ")) << vn.output;
  ASSERT_TRUE(vn.WaitEcho(false));
  vn.Type("hunter2-secret\n");
  int status = vn.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vn.output;
  EXPECT_NE(vn.output.find("Logged in as ann@example.com"), std::string::npos) << vn.output;
  EXPECT_EQ(vn.output.find("hunter2"), std::string::npos) << vn.output;  // neither echoed nor logged
  EXPECT_TRUE(vn.Echo());
  // The fake's fields are written on the serving thread, so they are read under its mutex.
  std::lock_guard<std::mutex> lock(svc.impl().mu);
  EXPECT_EQ(svc.impl().login.email(), "ann@example.com");
  EXPECT_EQ(svc.impl().login.password(), "hunter2-secret");
}

// Ctrl-C at the password prompt must end vn by SIGINT itself, not by an exit code, with echo
// restored and no Login sent. The signal thread restores the terminal before re-raising the
// signal.
TEST_F(LoginTest, InterruptRestoresEcho) {
  PtyVn vn({"auth", "login", "--email", "ann@example.com"}, Env());
  ASSERT_TRUE(vn.ReadUntil("Password: ")) << vn.output;
  ASSERT_TRUE(vn.WaitEcho(false));
  vn.Type("\x03");  // Ctrl-C
  int status = vn.Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(vn.Echo());
  std::lock_guard<std::mutex> lock(svc.impl().mu);
  EXPECT_EQ(std::count(svc.impl().calls.begin(), svc.impl().calls.end(), "Login"), 0);
}

TEST_F(LoginTest, WithoutATerminalTheEmailIsReadThenRefused) {
  // RunProgram gives vn /dev/null as standard input: the e-mail read fails first.
  auto r = testing::RunProgram(VN_TEST_BINARY, {"auth", "login"}, Env());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("Email: Error: failed to read email: EOF\n")) << r.err;
  r = testing::RunProgram(VN_TEST_BINARY, {"auth", "login", "--email=a@b.c"}, Env());
  // When the e-mail is given but there is no terminal, the password prompt is refused with the
  // invalid-argument code 2.
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.ends_with("Error: interactive login requires a terminal; use --use-browser\n")) << r.err;
}

TEST_F(LoginTest, BrowserLoginPrintsOnlyWebAddresses) {
  auto& impl = svc.impl();
  impl.auth.set_logged_in(true);
  impl.auth.set_user_email("ann@example.com");
  impl.login_action.set_action_id("act-1");
  impl.login_action.set_login_url("https://login.example/x?y=1");
  auto r = testing::RunProgram(VN_TEST_BINARY, {"auth", "login", "--use-browser", "--email=hint@x"}, Env());
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the login URL and the result go to stdout. The progress line goes to stderr, after a
  // carriage return.
  EXPECT_EQ(r.out, "https://login.example/x?y=1\nLogged in as ann@example.com\n");
  EXPECT_NE(r.err.find("Open the URL above in your browser to complete login.\n\rWaiting for browser login...\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(impl.login_action_request.email(), "hint@x");

  // A non-https scheme and a URL carrying a terminal escape sequence must both fail with code 1
  // and print nothing to stdout.
  for (std::string url : {"file:///etc/passwd", "https://x\x1b]8;;evil\x07"}) {
    impl.login_action.set_login_url(url);
    r = testing::RunProgram(VN_TEST_BINARY, {"auth", "login", "--use-browser"}, Env());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: the service returned an unusable login URL"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vn::vncli
