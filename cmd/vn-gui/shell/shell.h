// The window shell: one frameless GTK window holding a WebKitGTK web view with the embedded
// page, the page's call channel and events, window commands, the folder picker and a single
// instance per user. GTK is touched only on the main thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vn::gui {

class App;

// How many of the page's calls to bound methods run at once; the others wait their turn.
inline constexpr size_t kPageCallThreads = 8;

struct ShellOptions {
  std::string title = "Varnel";
  int width = 1100;
  int height = 700;
  int min_width = 800;
  int min_height = 500;
  bool maximised = false;
  std::string single_instance_id = "varnel-gui-7f3a9c";
};

// What happened to the run.
enum class ShellOutcome {
  kClosed,       // the window ran and was closed
  kHandedOver,   // another instance runs; our start was handed to it
  kNoWindow,     // the window could not be created
};

// Runs the window until it is closed; calls the App's hooks and routes the page's calls to it.
// An error comes with kNoWindow (no display, lock folder unusable) and is logged by the caller.
std::pair<ShellOutcome, Error> RunShell(const ShellOptions& options, App& app);

}  // namespace vn::gui
