// A status icon on the desktop's tray: a StatusNotifierItem with a com.canonical.dbusmenu menu,
// served over the session bus by our own small GDBus server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace vn::tray {

// True when DISPLAY or WAYLAND_DISPLAY is not empty.
bool hasDisplay();
// True when the session bus has an owner for "org.kde.StatusNotifierWatcher".
bool hasTrayHost();

class StatusIcon {
 public:
  StatusIcon();
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Serves the icon and its menu on the calling thread until Quit: registers with the watcher,
  // calls on_ready, runs the loop, then calls on_exit. An error when the bus or the watcher
  // cannot be reached (on_ready is not called then; on_exit is).
  Error Run(std::function<void()> on_ready, std::function<void()> on_exit);
  // Asks the loop to end; a second request does nothing. Safe from any thread, also before Run.
  void Quit();

  // The rest is safe from any thread.
  void SetIcon(const std::string& png);
  void SetTooltip(const std::string& text);
  // Returns the item's id; each click sends the id on Clicks().
  int AddMenuItem(const std::string& title, const std::string& tooltip);
  void AddSeparator();
  void Disable(int id);
  const Chan<int>& Clicks() const;

  // The bus name the icon is served under, once Run has registered it.
  std::string BusName() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::tray
