// vn-service on a desktop: with a display and a tray host it shows its icon, and the menu's
// Shutdown stops it as a first signal would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "tray/fakewatcher.h"

namespace vn::e2e {
namespace {

// The id of the menu item labelled `label`, or 0.
int MenuItem(GDBusConnection* c, const std::string& item, const std::string& label) {
  // GetLayout from the root (id 0) with depth -1 and an empty property list. The reply is null on
  // error or after the 10 s timeout, and then the result is 0.
  GVariant* layout = g_dbus_connection_call_sync(
      c, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (!layout) return 0;
  int found = 0;
  // The reply is (u(ia{sv}av)). Child 1 is the root layout, and its child 2 holds the top-level
  // items. Only that level is searched.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* entry = g_variant_get_variant(boxed);
    int32_t id;
    GVariant* props;
    // Each child boxes (id, properties, children). Passing nullptr for the children array skips
    // it.
    g_variant_get(entry, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* text = nullptr;
    // "&s" borrows the label from props, so the comparison must come before props is unreffed.
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

TEST(TrayE2E, TheServiceShowsItsIconAndShutdownStopsIt) {
  auto& bus = tray::testing::TheBus();
  // Without a session bus address there is no bus to host the watcher or the icon, so the test is
  // skipped.
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  tray::testing::FakeWatcher watcher(bus.address);
  FakeBackend backend;
  TempHome home;
  home.Set("VN_API_URL", backend.URL());
  home.Set("DISPLAY", ":4242");  // only tells the service that a desktop exists; nothing is drawn
  home.Set("DBUS_SESSION_BUS_ADDRESS", bus.address);

  Service svc(home);
  ASSERT_TRUE(svc.Start()) << svc.Stderr();
  // Blocks until the service registers its item with the fake watcher, then yields that item's bus
  // name.
  const std::string item = watcher.WaitRegistered();
  ASSERT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;

  GDBusConnection* c = tray::testing::Connect(bus.address);
  ASSERT_NE(c, nullptr);
  const int shutdown = MenuItem(c, item, "Shutdown");
  ASSERT_NE(shutdown, 0);
  // Clicking Shutdown may end the service before it replies, so the reply is only released, never
  // checked.
  GVariant* r = g_dbus_connection_call_sync(c, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", shutdown, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);

  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  const std::string log = ReadFile(home.LogFile());
  EXPECT_NE(log.find("\"vn-service shutting down (draining)\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"vn-service stopped\""), std::string::npos) << log;
  // This line in the log would mean the service fell back to running with no icon.
  EXPECT_EQ(log.find("running without tray"), std::string::npos) << log;
  EXPECT_FALSE(Exists(home.SocketPath()));
}

}  // namespace
}  // namespace vn::e2e
