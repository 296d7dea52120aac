// The real vn-gui in a real WebKitGTK window on Xvfb, against a fake service.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "cli/servicestart.h"
#include "base/text.h"
#include "fakeservice_test.h"
#include "shell/shell.h"

namespace vn::gui {
namespace {

using testing::FakeServer;
using testing::FakeVarnel;
namespace v2 = client::v2;

// Polls the condition every 20 ms until it holds or `bound` has passed, then checks it once more,
// so a condition that turns true right at the deadline still counts; false means it was still
// false after that last check.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A private X server for the test.
class Xvfb {
 public:
  // Tries display numbers from 90 + pid % 50 up to 249, so test processes running side by side
  // tend to start at different numbers; for example pid 1234 starts at :124. A number is skipped
  // when its socket or lock file already exists, or when the spawn fails.
  Xvfb() {
    auto bin = LookPath("Xvfb", OsGetenv("PATH"));
    if (!bin) throw std::runtime_error("Xvfb not installed (scripts/install-deps)");
    for (int n = 90 + ::getpid() % 50; n < 250; n++) {
      if (Exists("/tmp/.X11-unix/X" + std::to_string(n)) || Exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      auto child = SpawnDetached(*bin, {":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
      if (!child) continue;
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      // Also stops waiting when the child exits, so a server that lost the number to another one
      // does not hold the loop for 10 s. It is accepted only if the socket appeared and it is
      // still running; otherwise the next number is tried.
      if (WaitUntil([&] { return Exists(sock) || child->Exited(); }, std::chrono::seconds(10)) && !child->Exited()) {
        display = ":" + std::to_string(n);
        // The child is kept only for the display that worked, so the destructor stops exactly this
        // server.
        child_.emplace(std::move(*child));
        return;
      }
    }
    throw std::runtime_error("no free display for Xvfb");
  }
  // Sends SIGTERM to the server started by the constructor and waits up to 10 s for it to end.
  ~Xvfb() {
    if (child_) {
      ::kill(child_->Pid(), SIGTERM);
      child_->WaitFor(std::chrono::seconds(10));
    }
  }
  std::string display;

 private:
  // Set only once a server is up and its socket exists.
  std::optional<ChildProcess> child_;
};

// Saves the whole screen as a PNG.
void Screenshot(const std::string& display, const std::string& path) {
  // Opens a separate GDK connection to the test display, so the capture does not depend on the
  // default display of this process.
  GdkDisplay* d = gdk_display_open(display.c_str());
  ASSERT_NE(d, nullptr);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
  // Captures the whole root window, which is 1280x800 as given to Xvfb.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  // MkdirAll returns an error value that is false on success; it creates the directory that holds
  // the picture.
  ASSERT_FALSE(MkdirAll(path::Dir(path), 0755));
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
  gdk_display_close(d);
}

class GuiTest : public ::testing::Test {
 protected:
  // Creates the runtime directory with mode 0700 and points this process's VN_IPC_PATH at the same
  // socket path that Env hands to each child.
  void SetUp() override {
    ASSERT_FALSE(MkdirAll(dir_ / "run", 0700));
    env_.Set("VN_IPC_PATH", dir_ / "run/vn.sock");
  }

  // Builds the child's whole environment instead of inheriting it. Home, XDG and vn directories
  // all lie under the temp directory, so the gui never touches the real user's files. Software GL
  // and no compositing let WebKitGTK draw on Xvfb.
  std::vector<std::string> Env(const std::string& display, const std::string& runtime) {
    std::vector<std::string> env = {
        "HOME=" + dir_.path(),
        "PATH=/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtime,
        "XDG_CONFIG_HOME=" + (dir_ / "xdg-config"),
        "XDG_DATA_HOME=" + (dir_ / "xdg-data"),
        "XDG_CACHE_HOME=" + (dir_ / "xdg-cache"),
        "VN_IPC_PATH=" + (dir_ / "run/vn.sock"),
        "VN_CONFIG_DIR=" + (dir_ / "config"),
        "VN_LOG_DIR=" + (dir_ / "logs"),
        "GDK_BACKEND=x11",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
    // An empty display leaves DISPLAY unset, which the no-display test relies on.
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
  }

  // The test page reports what it saw by sending ListCatalogGames requests whose name_query
  // carries a tag such as "status:9.9.9". This checks whether any recorded request carries exactly
  // `query`.
  bool Saw(const std::string& query) {
    for (const auto& r : impl_.RequestsOf<v2::ListCatalogGamesRequest>()) {
      if (r.name_query() == query) return true;
    }
    return false;
  }

  testutil::TempDir dir_{"vn-gui-x"};
  testutil::ScopedEnv env_;
  FakeVarnel impl_;
};

TEST_F(GuiTest, ThePageTalksToTheServiceAndHandsOverToTheFirstWindow) {
  Xvfb x;
  FakeServer server(&impl_);
  auto gui = SpawnDetached(VN_GUI_TESTPAGE_BINARY, {}, Env(x.display, dir_ / "run"));
  ASSERT_TRUE(gui) << gui.error().Text();

  // The page loaded from the embedded scheme, called the service and read the reply.
  ASSERT_TRUE(WaitUntil([&] { return Saw("status:9.9.9") || gui->Exited(); })) << gui->Stderr();
  ASSERT_TRUE(Saw("status:9.9.9")) << gui->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Saw("platform:linux"); }));
  EXPECT_TRUE(WaitUntil([&] { return Saw("rejected:INVALID_ARGUMENT"); }));
  EXPECT_TRUE(WaitUntil([&] { return Saw("style:rgb(20, 22, 26)"); }));  // the stylesheet's type was right
  EXPECT_TRUE(WaitUntil([&] { return Saw("fetch:blocked"); }));  // the content policy holds

  // An event of the service changes the page.
  ASSERT_TRUE(WaitUntil([&] { return impl_.streams >= 1; }));
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_MONITORED_GAME_REMOVED);
  ev.mutable_removed()->set_game_id(8);
  impl_.Push(ev);
  EXPECT_TRUE(WaitUntil([&] { return Saw("event:MONITORED_GAME_REMOVED:8"); }));
  v2::Event nav;
  nav.set_event_type(v2::EVENT_TYPE_SERVICE_STATUS_CHANGED);
  impl_.Push(nav);
  EXPECT_TRUE(WaitUntil([&] { return Saw("nav:stayed"); }));  // navigation away was refused
  Screenshot(x.display, std::string(VN_GUI_ARTEFACTS) + "/vn-gui.png");

  // A second start hands over to the first and ends.
  auto second = SpawnDetached(VN_GUI_TESTPAGE_BINARY, {}, Env(x.display, dir_ / "run"));
  ASSERT_TRUE(second);
  auto second_status = second->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(second_status) << second->Stderr();
  EXPECT_EQ(*second_status, 0) << second->Stderr();
  EXPECT_FALSE(gui->Exited());

  // The saver writes the window state once the window has settled; closing writes it again.
  std::string state_path = dir_ / "config/gui-state.json";
  ASSERT_TRUE(WaitUntil([&] { return Exists(state_path); }));
  ASSERT_EQ(::unlink(state_path.c_str()), 0);
  ::kill(gui->Pid(), SIGTERM);
  auto status = gui->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << gui->Stderr();
  auto state = ReadFile(state_path);
  ASSERT_TRUE(state);
  auto doc = nlohmann::json::parse(*state);
  EXPECT_EQ(doc["window_width"], 1100);
  EXPECT_EQ(doc["window_height"], 700);
}

// How many threads of the process `pid` carry the name `name`.
size_t ThreadsNamed(pid_t pid, const std::string& name) {
  size_t n = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    auto comm = ReadFile(t.path().string() + "/comm");
    if (comm && TrimSpace(*comm) == name) n++;
  }
  return n;
}

TEST_F(GuiTest, ThePagesCallsShareAFewThreads) {
  Xvfb x;
  FakeServer server(&impl_);
  // Makes the fake service keep location-proposal calls open until ReleaseProposals.
  impl_.hold_proposals = true;
  auto gui = SpawnDetached(VN_GUI_TESTPAGE_BINARY, {}, Env(x.display, dir_ / "run"));
  ASSERT_TRUE(gui) << gui.error().Text();
  // The page listens once its script has run (it reports the status then), and the stream is up.
  ASSERT_TRUE(WaitUntil([&] { return Saw("status:9.9.9") || gui->Exited(); })) << gui->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return impl_.streams >= 1 || gui->Exited(); })) << gui->Stderr();

  // The page sends many calls at once, and the service holds them.
  const int calls = 4 * static_cast<int>(kPageCallThreads);
  v2::Event burst;
  burst.set_event_type(v2::EVENT_TYPE_HISTORY_ENTRY_REMOVED);
  // The game id carries the number of calls the page is to send; the page reports "burst:N" once
  // all N have been answered.
  burst.mutable_removed()->set_game_id(calls);
  impl_.Push(burst);
  // Once as many calls are held as there are call threads, neither the gui-call threads nor the
  // held calls may exceed that count, which shows the rest are queued.
  ASSERT_TRUE(WaitUntil([&] { return impl_.proposals_held >= static_cast<int>(kPageCallThreads); })) << gui->Stderr();
  EXPECT_LE(ThreadsNamed(gui->Pid(), "gui-call"), kPageCallThreads);
  EXPECT_LE(impl_.proposals_held, static_cast<int>(kPageCallThreads));

  // Once the service answers, the calls that waited for a thread are made and answered too.
  impl_.ReleaseProposals();
  EXPECT_TRUE(WaitUntil([&] { return Saw("burst:" + std::to_string(calls)); })) << gui->Stderr();
  ::kill(gui->Pid(), SIGTERM);
  auto status = gui->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << gui->Stderr();
}

// Runs the real vn-gui binary with the built page. It is skipped when no built index.html exists,
// and passes once the page has made at least one auth call.
TEST_F(GuiTest, TheBuiltPageLoadsAndAsksTheService) {
  if (!Exists(std::string(VN_GUI_PAGE_DIST) + "/index.html")) GTEST_SKIP() << "the page has not been built";
  Xvfb x;
  FakeServer server(&impl_);
  auto gui = SpawnDetached(VN_GUI_BINARY, {}, Env(x.display, dir_ / "run"));
  ASSERT_TRUE(gui) << gui.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return impl_.auth_calls > 0 || gui->Exited(); })) << gui->Stderr();
  EXPECT_GT(impl_.auth_calls, 0) << gui->Stderr();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the screen settle for the picture only
  Screenshot(x.display, std::string(VN_GUI_ARTEFACTS) + "/vn-gui-page.png");
  ::kill(gui->Pid(), SIGTERM);
  auto status = gui->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << gui->Stderr();
}

// Gets its own runtime directory and no DISPLAY, and must end with status 1, the status main
// returns when no window could be made.
TEST_F(GuiTest, NoDisplayEndsWithStatusOne) {
  ASSERT_FALSE(MkdirAll(dir_ / "run2", 0700));
  auto gui = SpawnDetached(VN_GUI_TESTPAGE_BINARY, {}, Env("", dir_ / "run2"));
  ASSERT_TRUE(gui);
  auto status = gui->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << gui->Stderr();
}

}  // namespace
}  // namespace vn::gui
