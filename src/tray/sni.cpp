/*
 * Publishes a tray icon and its menu as two D-Bus objects on the session bus and reports menu
 * clicks through a channel. StatusIcon forwards to Impl, whose state is guarded by mu. That state
 * covers items, pixmap, tooltip, connection and loop, and the OnCall and OnGet callbacks read it
 * on the thread inside Run. Setters may run on any thread before or during Run. They change state
 * under mu and then emit a change signal outside the lock, and the signal is dropped while no
 * connection is published. Run registers both objects, takes a per-process bus name and announces
 * it to the watcher. It then serves until Quit, tears everything down and closes the click
 * channel.
 */
#include "tray/sni.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "icogen/icogen.h"

namespace vn::tray {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

// Both interfaces share one node. Run registers interfaces[0] at kItemPath and interfaces[1] at
// kMenuPath, so their order here matters.
constexpr char kXml[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s"/></signal>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
   <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/>
   <arg type="a(ia{sv})" direction="out"/></method>
  <method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
   <arg type="u" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/>
   <arg type="ai" direction="out"/></method>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
 </interface>
</node>)xml";

// One menu entry. Its id is its 1-based position in items, as assigned by AddMenuItem and
// AddSeparator.
struct Item {
  int id = 0;
  bool separator = false;
  bool enabled = true;
  std::string title;
  std::string tooltip;
};

}  // namespace

struct StatusIcon::Impl {
  mutable std::mutex mu;
  std::vector<Item> items;
  // Bumped by each layout change and sent with both GetLayout replies and LayoutUpdated, so both
  // report the same number for the same layout.
  uint32_t revision = 1;
  icogen::Image pixmap;
  std::string tooltip;
  std::string bus_name;
  GDBusConnection* conn = nullptr;  // owned while Run runs
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  // Set by Quit, so that a Quit made before Run publishes its loop still keeps Run from entering
  // the loop.
  bool quit = false;
  Chan<int> clicks{16};

  // Takes its own reference to the connection under mu and emits outside the lock, so the emit
  // does not hold mu and Run can clear conn meanwhile. With no connection, the floating args are
  // sunk and freed rather than leaked, and nothing is kept for later.
  void Emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    GDBusConnection* c;
    {
      std::lock_guard l(mu);
      c = conn ? G_DBUS_CONNECTION(g_object_ref(conn)) : nullptr;
    }
    if (c == nullptr) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(c, nullptr, path, iface, signal, args, nullptr);
    g_object_unref(c);
  }

  void LayoutChanged() {
    uint32_t rev;
    {
      std::lock_guard l(mu);
      rev = ++revision;
    }
    // The 0 is the root's id in Layout, so the update names the whole tree.
    Emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", rev, 0));
  }

  // Under mu.
  GVariant* ItemProps(const Item& it) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (it.separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(it.title.c_str()));
      if (!it.tooltip.empty()) {
        g_variant_builder_add(&b, "{sv}", "accessible-desc", g_variant_new_string(it.tooltip.c_str()));
      }
    }
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(it.enabled));
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  // Under mu.
  GVariant* Layout() const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    GVariantBuilder none;
    for (const auto& it : items) {
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      g_variant_builder_add(&children, "v",
                            g_variant_new("(i@a{sv}@av)", it.id, ItemProps(it), g_variant_builder_end(&none)));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", revision, 0, g_variant_builder_end(&root),
                         g_variant_builder_end(&children));
  }

  // Under mu. ARGB32 in network byte order, as the tray protocol wants.
  GVariant* Pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (pixmap.width > 0) {
      std::vector<uint8_t> argb(pixmap.pix.size());
      for (size_t i = 0; i + 3 < pixmap.pix.size(); i += 4) {
        argb[i] = pixmap.pix[i + 3];
        argb[i + 1] = pixmap.pix[i];
        argb[i + 2] = pixmap.pix[i + 1];
        argb[i + 3] = pixmap.pix[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Clicks on unknown ids, separators and disabled items are dropped. The check is made under mu,
  // but the send happens after the lock is released.
  void Clicked(int id) {
    {
      std::lock_guard l(mu);
      bool found = false;
      for (const auto& it : items) found |= it.id == id && !it.separator && it.enabled;
      if (!found) return;
    }
    clicks.TrySend(id);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string m = method;
    // ContextMenu, Activate, SecondaryActivate and Scroll on the item get an empty reply and do
    // nothing else. Only menu events lead to clicks.
    if (std::string(iface) == "org.kde.StatusNotifierItem") {
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "GetLayout") {
      std::lock_guard l(self->mu);
      g_dbus_method_invocation_return_value(inv, self->Layout());
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids;
      // The requested property names are not read. Every property of each listed id is returned,
      // unknown ids are skipped, and a repeated id appears twice.
      g_variant_get(params, "(aias)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      int32_t id;
      std::lock_guard l(self->mu);
      while (g_variant_iter_loop(ids, "i", &id)) {
        for (const auto& it : self->items) {
          if (it.id == id) g_variant_builder_add(&b, "(i@a{sv})", id, self->ItemProps(it));
        }
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      int32_t id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      std::lock_guard l(self->mu);
      for (const auto& it : self->items) {
        if (it.id != id) continue;
        GVariant* props = self->ItemProps(it);
        // Fails with InvalidArgs when the id is unknown or the item lacks that key, such as label
        // on a separator or accessible-desc with an empty tooltip.
        GVariant* v = g_variant_lookup_value(props, name, nullptr);
        // props is floating, so it is sunk before unref to free it; v holds its own reference.
        g_variant_unref(g_variant_ref_sink(props));
        if (v) {
          g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
          g_variant_unref(v);
          return;
        }
      }
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
    } else if (m == "Event") {
      int32_t id;
      const gchar* event;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      std::string ev = event;
      // The caller gets its reply before the click is handled, so it never waits on Clicked or the
      // channel.
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (ev == "clicked") self->Clicked(id);
    } else if (m == "EventGroup") {
      GVariantIter* events;
      g_variant_get(params, "(a(isvu))", &events);
      int32_t id;
      const gchar* event;
      std::vector<int> clicked;
      // Clicks are gathered first and handled only after the empty ai reply has been sent, as with
      // Event.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (std::string(event) == "clicked") clicked.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (int c : clicked) self->Clicked(c);
    } else if (m == "AboutToShow") {
      // FALSE says no refresh is needed, because layout changes are already announced through
      // LayoutUpdated.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop,
                         GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string p = prop;
    // Holding mu means Pixmaps and tooltip are read from one consistent state.
    std::lock_guard l(self->mu);
    if (std::string(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      // Any other menu property, which here can only be IconThemePath, gets an empty string array.
      return g_variant_new_strv(nullptr, 0);
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("varnel");
    if (p == "Title") return g_variant_new_string("Varnel");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The icon is served only through IconPixmap, so IconName stays empty.
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->Pixmaps();
    if (p == "ToolTip") {
      // The tooltip has no icon name or pixmaps. Its text goes in the title slot, and the body is
      // empty.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }
};

bool hasDisplay() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

// Any failure to reach the bus or to ask it yields false rather than an error.
bool hasTrayHost() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

StatusIcon::StatusIcon() : impl_(std::make_unique<Impl>()) {}
StatusIcon::~StatusIcon() = default;

const Chan<int>& StatusIcon::Clicks() const { return impl_->clicks; }

std::string StatusIcon::BusName() const {
  std::lock_guard l(impl_->mu);
  return impl_->bus_name;
}

void StatusIcon::SetIcon(const std::string& png) {
  auto img = icogen::DecodePNG(png);
  // A PNG that does not decode keeps the previous pixmap and emits nothing.
  if (!img) return;
  {
    std::lock_guard l(impl_->mu);
    impl_->pixmap = std::move(*img);
  }
  impl_->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

void StatusIcon::SetTooltip(const std::string& text) {
  {
    std::lock_guard l(impl_->mu);
    impl_->tooltip = text;
  }
  impl_->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

int StatusIcon::AddMenuItem(const std::string& title, const std::string& tooltip) {
  int id;
  {
    std::lock_guard l(impl_->mu);
    // Ids follow insertion order: two items and then a separator get 1, 2 and 3.
    id = static_cast<int>(impl_->items.size()) + 1;
    impl_->items.push_back(Item{id, false, true, title, tooltip});
  }
  impl_->LayoutChanged();
  return id;
}

void StatusIcon::AddSeparator() {
  {
    std::lock_guard l(impl_->mu);
    int id = static_cast<int>(impl_->items.size()) + 1;
    impl_->items.push_back(Item{id, true, true, "", ""});
  }
  impl_->LayoutChanged();
}

// An unknown id changes nothing but still bumps the revision and emits LayoutUpdated.
void StatusIcon::Disable(int id) {
  {
    std::lock_guard l(impl_->mu);
    for (auto& it : impl_->items) {
      if (it.id == id) it.enabled = false;
    }
  }
  impl_->LayoutChanged();
}

void StatusIcon::Quit() {
  std::lock_guard l(impl_->mu);
  impl_->quit = true;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

Error StatusIcon::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  Impl& s = *impl_;
  GMainContext* ctx = g_main_context_new();
  // The context becomes thread-default before any registration, so GDBus dispatches OnCall and
  // OnGet on this thread while the loop below runs it.
  g_main_context_push_thread_default(ctx);
  GError* gerr = nullptr;
  Error err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  std::vector<guint> regs;
  // Each failing step records its error, and every later step is skipped while err is set. The
  // cleanup after the loop runs on every path.
  auto fail = [&](const char* what) {
    err = Errorf("tray: %s: %s", what, gerr ? gerr->message : "failed");
    g_clear_error(&gerr);
  };
  if (bus == nullptr) fail("connect to the session bus");
  static const GDBusInterfaceVTable vtable = {&Impl::OnCall, &Impl::OnGet, nullptr, {}};
  for (int i = 0; !err && i < 2; i++) {
    guint id = g_dbus_connection_register_object(bus, i == 0 ? kItemPath : kMenuPath, node->interfaces[i], &vtable,
                                                 &s, nullptr, &gerr);
    // A failed registration still pushes 0 into regs, and the cleanup skips zeros.
    if (id == 0) fail("register object");
    regs.push_back(id);
  }
  // For pid 4242 the name is org.kde.StatusNotifierItem-4242-1, which gives each process its own
  // name.
  std::string name = Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int>(::getpid()));
  if (!err) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
    if (r == nullptr) fail("request bus name");
    else g_variant_unref(r);
  }
  // The connection is published only after the name is owned, so setters called before this point
  // emit nothing.
  if (!err) {
    std::lock_guard l(s.mu);
    s.conn = G_DBUS_CONNECTION(g_object_ref(bus));
    s.bus_name = name;
  }
  // The objects and the name already exist when the watcher is told, so calls that follow the
  // registration can reach them.
  if (!err) {
    GVariant* r = g_dbus_connection_call_sync(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                              "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
    if (r == nullptr) fail("register with the tray host");
    else g_variant_unref(r);
  }
  if (!err) {
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    bool quit;
    {
      std::lock_guard l(s.mu);
      s.loop = loop;
      quit = s.quit;
    }
    if (on_ready) on_ready();
    if (!quit) g_main_loop_run(loop);
    {
      std::lock_guard l(s.mu);
      s.loop = nullptr;
    }
    g_main_loop_unref(loop);
  }
  {
    // The published connection is withdrawn first so setters stop emitting. Then the objects are
    // unregistered, and the connection is flushed and released.
    std::lock_guard l(s.mu);
    if (s.conn) g_object_unref(s.conn);
    s.conn = nullptr;
  }
  for (guint id : regs) {
    if (id != 0) g_dbus_connection_unregister_object(bus, id);
  }
  if (bus) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_dbus_node_info_unref(node);
  // Let pending dispatches of this context run out before it goes.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  // Closing clicks ends readers waiting on the channel. It happens on every return, success or
  // error, and on_exit follows it.
  s.clicks.Close();
  if (on_exit) on_exit();
  return err;
}

}  // namespace vn::tray
