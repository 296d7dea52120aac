// What the application asks of its window: the seam between the lifecycle and bound methods
// (plain C++) and the GTK window shell. Every member may be called from any thread; the shell
// moves the work to the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::gui {

struct Geometry {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool maximized = false;
};

class Window {
 public:
  virtual ~Window() = default;

  // Sends a named page event; `data` is the JSON text of its payload (nullopt: none). The
  // payload reaches the page as a function argument, never inside script text.
  virtual void Emit(std::string_view name, std::optional<std::string> data) = 0;
  virtual Geometry GetGeometry() = 0;
  virtual void Move(int64_t x, int64_t y) = 0;
  // Unminimises, shows and raises the window and keeps it on top for 200 ms.
  virtual void Present() = 0;
  // Asks the user for a folder; empty text when cancelled. Blocks the caller until the dialog
  // closed, so never call it on the main thread.
  virtual Result<std::string> PickFolder(const std::string& title) = 0;
  // Calls `fn` on the main loop every `interval_ms` until StopTimer; one timer at a time.
  virtual void StartTimer(int interval_ms, std::function<void()> fn) = 0;
  virtual void StopTimer() = 0;
};

}  // namespace vn::gui
