/*
 * Tests the tray at three depths: the pure icon rule in computeIcon, the full D-Bus round trip
 * against a private bus with a fake watcher, and the Pause All / Resume All fan-out through the
 * Service callbacks. The bus test drives the tray as a panel would. It reads the pixmap property,
 * walks the menu layout and sends a click event, then checks that the tray called its cancel
 * function. The pause test needs no bus, because pauseAll and resumeAll only call the callbacks
 * handed over by Ready.
 */
#include "tray/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "icogen/trayicons.h"
#include "tray/fakewatcher.h"

namespace vn::tray {
namespace {

using namespace std::chrono_literals;
using namespace vn::tray::testing;

// Every case is judged at now = t0 + 100 s. Signed out gives red even with an operation queued. An
// active operation gives green. Otherwise a green hold that ends 1 ms after now keeps the icon
// green, but a hold ending exactly at now does not, so the hold is exclusive at its end.
TEST(ComputeIconTest, Table) {
  const SteadyTime t0{};
  struct Case {
    std::string name;
    bool signed_in, ops;
    std::vector<GameView> games;
    SteadyTime green_until;
    Icon want;
  };
  const std::vector<Case> cases = {
      {"signed out wins", false, true, {}, t0 + 10s, Icon::Red},
      {"operation running", true, true, {{1, true}}, t0, Icon::Green},
      {"within 3 s after", true, false, {{1, true}}, t0 + 100s + 1ms, Icon::Green},
      {"3 s after", true, false, {{1, false}}, t0 + 100s, Icon::Amber},
      {"no games", true, false, {}, t0, Icon::Amber},
      {"one not paused", true, false, {{1, true}, {2, false}, {3, true}}, t0, Icon::Amber},
      {"all paused", true, false, {{1, true}, {2, true}, {3, true}}, t0, Icon::Grey},
  };
  for (const auto& c : cases) {
    // computeIcon writes greenUntil by reference, so each case gets its own copy and cannot leak
    // its hold into the next case.
    SteadyTime until = c.green_until;
    EXPECT_EQ(computeIcon(c.signed_in, c.ops, c.games, t0 + 100s, until), c.want) << c.name;
  }
  // An active operation at 5 s pushes the hold to 5 + 3 = 8 s.
  SteadyTime until{};
  computeIcon(true, true, {}, t0 + 5s, until);
  EXPECT_EQ(until, t0 + 8s);
}

// Makes a blocking call with a 10 s timeout. A D-Bus error is recorded as a non-fatal test failure
// and gives a null reply, so callers assert on the result before using it. The caller unrefs a
// non-null reply.
GVariant* Call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* args) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (err) {
    ADD_FAILURE() << method << ": " << err->message;
    g_error_free(err);
  }
  return r;
}

TEST(TrayTest, RegistersShowsAmberMenuAndShutsDownOnClick) {
  Bus& bus = TheBus();
  // The shared test bus has no address when no daemon could be started.
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  // Tray host detection follows whether a watcher is present on the bus: it is false before the
  // fake watcher exists and true once it does.
  EXPECT_FALSE(hasTrayHost());
  FakeWatcher watcher(bus.address);
  ASSERT_TRUE(hasTrayHost());

  StatusIcon icon;
  std::atomic<int> cancels{0};
  FakeClock clock;
  Tray tray(icon, [&] { cancels++; }, "1.2.3", clock);
  std::atomic<bool> exited{false};
  Error run_err;
  // The icon's loop blocks in Run, so it gets its own thread. Here onReady is the ready callback,
  // and `exited` records that the exit callback ran.
  std::thread loop([&] { run_err = icon.Run([&] { tray.onReady(); }, [&] { exited = true; }); });
  // Blocks until the item registers with the watcher, then returns its bus name. The rfind(..., 0)
  // == 0 below is a prefix test.
  std::string name = watcher.WaitRegistered();
  ASSERT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;

  GDBusConnection* c = Connect(bus.address);
  ASSERT_NE(c, nullptr);
  // The icon: 22 pixels, amber where the logo is drawn.
  GVariant* pix = Call(c, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_NE(pix, nullptr);
  GVariant* inner;
  g_variant_get(pix, "(v)", &inner);
  ASSERT_EQ(g_variant_n_children(inner), 1u);
  GVariant* first = g_variant_get_child_value(inner, 0);
  int32_t w, h;
  GVariant* data;
  g_variant_get(first, "(ii@ay)", &w, &h, &data);
  EXPECT_EQ(w, 22);
  EXPECT_EQ(h, 22);
  gsize n;
  // Element size 1 gives raw bytes. 22 × 22 pixels × 4 bytes = 1936 bytes, in the order given by
  // the variable name.
  auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
  ASSERT_EQ(n, 22u * 22u * 4u);
  int opaque = 0;
  // The first byte of each pixel is its alpha. Only fully opaque pixels are checked, and each must
  // carry the same three colour bytes. The opaque count below stops the loop from passing with
  // nothing drawn.
  for (size_t i = 0; i < n; i += 4) {
    if (argb[i] != 255) continue;
    opaque++;
    EXPECT_EQ(argb[i + 1], 240);
    EXPECT_EQ(argb[i + 2], 160);
    EXPECT_EQ(argb[i + 3], 48);
  }
  EXPECT_GT(opaque, 0);
  // Each child value, the @ay and the unwrapped v are new references, so each is released here.
  g_variant_unref(data);
  g_variant_unref(first);
  g_variant_unref(inner);
  g_variant_unref(pix);

  // The menu, top to bottom; the version line is disabled.
  GVariant* layout = Call(c, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  int shutdown_id = 0;
  bool version_enabled = true;
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    int32_t id;
    GVariant* props;
    // Passing null for the @av skips each item's own children; only the top level is compared.
    g_variant_get(item, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    // When "enabled" is absent, lookup leaves the TRUE default in place.
    g_variant_lookup(props, "enabled", "b", &enabled);
    // Separators are the only items here that carry a "type" property, so they are recorded as "-"
    // and the label stays unread.
    std::string text = type ? "-" : label;
    labels.push_back(text);
    if (text == "Shutdown") shutdown_id = id;
    if (text.rfind("Version: ", 0) == 0) version_enabled = enabled;
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Varnel", "Pause All", "Resume All", "-", "Shutdown", "-",
                                              "Version: 1.2.3"}));
  EXPECT_FALSE(version_enabled);

  // A click on Shutdown starts the drain.
  GVariant* r = Call(c, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", shutdown_id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  // The click is handled on the loop's thread, so the test polls for up to 20 s. It then checks
  // that exactly one cancel happened.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (cancels == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cancels, 1);

  // The tray's tasks end first, then the loop is quit and joined. Only after that can Run's result
  // and the exit callback be checked.
  tray.Done();
  icon.Quit();
  loop.join();
  EXPECT_FALSE(run_err) << run_err.Text();
  EXPECT_TRUE(exited);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

// The `games` lambda always returns the same list, so pausing does not change what resumeAll sees.
// Games 1 and 3 are unpaused and both get a pause call, even though 3 returns an error. Only game
// 2 counts as paused and is resumed.
TEST(TrayTest, PauseAndResumeAllTouchOnlyGamesThatNeedIt) {
  StatusIcon icon;
  Tray tray(icon, [] {}, "v");
  std::vector<GameView> games = {{1, false}, {2, true}, {3, false}};
  std::vector<int64_t> paused, resumed;
  Service svc;
  svc.workerCtx = Background();
  svc.signedIn = [] { return true; };
  svc.manualOperationsActive = [] { return false; };
  svc.games = [&] { return games; };
  svc.pauseGame = [&](int64_t id) {
    paused.push_back(id);
    return id == 3 ? Error::New("engine: busy") : Error();
  };
  svc.resumeGame = [&](int64_t id) {
    resumed.push_back(id);
    return Error();
  };
  tray.Ready(svc);
  tray.pauseAll();
  tray.resumeAll();
  EXPECT_EQ(paused, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(resumed, (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace vn::tray
