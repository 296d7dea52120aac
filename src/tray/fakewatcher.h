// For tests: a private session bus and a small stand-in for the desktop's tray host
// ("org.kde.StatusNotifierWatcher") that records which item registered.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"

namespace vn::tray::testing {

// A private session bus; the process's own bus address points at it while it lives.
class Bus {
 public:
  // Starts a forked dbus-daemon that prints its address and its pid on two lines. The first line
  // becomes address, and the number after the newline becomes pid. If the daemon is not on PATH or
  // exits non-zero, address stays empty, pid stays 0 and the environment is left untouched.
  Bus() {
    const char* path = ::getenv("PATH");
    auto daemon = LookPath("dbus-daemon", path ? path : "");
    if (!daemon) return;
    auto out = RunCapture(*daemon, {"--session", "--fork", "--print-address=1", "--print-pid=1"});
    if (!out || out->status != 0) return;
    auto nl = out->output.find('\n');
    address = out->output.substr(0, nl);
    pid = std::atoi(out->output.c_str() + nl + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // Only a daemon whose pid was parsed gets stopped.
  ~Bus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  std::string address;
  int pid = 0;
};

// The bus starts on the first call and is shared by every later caller in the process. It is
// stopped only when static objects are destroyed at exit.
inline Bus& TheBus() {
  static Bus bus;
  return bus;
}

// Blocks until the connection is authenticated and has joined the bus. No GError is requested, so
// a failure shows only as null.
inline GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Serves the watcher on its own thread with its own main context, so the method handler runs there
// while test threads wait on mu_ and cv_.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) {
    thread_ = std::thread([this, address] {
      GMainContext* ctx = g_main_context_new();
      // The context is made thread-default before registration, so GDBus dispatches the handler on
      // this thread's loop.
      g_main_context_push_thread_default(ctx);
      GDBusConnection* c = Connect(address);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
             </interface></node>)",
          nullptr);
      static const GDBusInterfaceVTable vt = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) {
            auto* self = static_cast<FakeWatcher*>(data);
            const gchar* name;
            g_variant_get(params, "(&s)", &name);
            {
              std::lock_guard l(self->mu_);
              // Each registration overwrites registered_, so the last caller's name wins.
              self->registered_ = name;
            }
            self->cv_.notify_all();
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr, nullptr, {}};
      guint reg = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &vt, this,
                                                    nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // loop_ and owned_ are published together only after the name request has returned, so the
      // constructor does not return before the name was asked for.
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      {
        std::lock_guard l(mu_);
        loop_ = loop;
        owned_ = true;
      }
      cv_.notify_all();
      g_main_loop_run(loop);
      g_dbus_connection_unregister_object(c, reg);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      g_dbus_node_info_unref(node);
      g_main_loop_unref(loop);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    std::unique_lock l(mu_);
    // Gives up after 20 seconds even if the thread never got this far.
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return owned_; });
  }
  // Quitting the loop lets the thread unregister, close and free its connection and context before
  // join returns.
  ~FakeWatcher() {
    {
      std::lock_guard l(mu_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  std::string WaitRegistered() {
    std::unique_lock l(mu_);
    // Returns an empty string if nothing registered within 20 seconds.
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return !registered_.empty(); });
    return registered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::string registered_;
  std::thread thread_;
};

}  // namespace vn::tray::testing
