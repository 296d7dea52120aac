// The service's tray: the status icon's colour, its menu and what the menu's items do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/timefmt.h"
#include "tray/sni.h"

namespace vn::tray {

enum class Icon { Red, Green, Amber, Grey };

struct GameView {
  int64_t game_id = 0;
  bool paused = false;
};

// What the tray needs of the running service; handed over once it is wired and started.
struct Service {
  Context workerCtx;
  std::function<bool()> signedIn;                  // the core's status
  std::function<bool()> manualOperationsActive;    // queued or running operations in the registry
  std::function<std::vector<GameView>()> games;    // the engine's monitored games
  std::function<Error(int64_t)> pauseGame;
  std::function<Error(int64_t)> resumeGame;
};

// The icon for the state at `now`; a queued or running manual operation keeps it green until
// 3 seconds after the last time one was seen (`greenUntil`).
Icon computeIcon(bool signed_in, bool operations_active, const std::vector<GameView>& games, SteadyTime now,
                 SteadyTime& greenUntil);

// Starts "vn-gui" from beside the running executable, else from the search path; detached and
// reaped, never waited for.
void launchGUI();

class Tray {
 public:
  // `cancel` starts the graceful drain. The icon must outlive the tray.
  Tray(StatusIcon& icon, CancelFunc cancel, std::string version, Clock& clock = RealClock());
  // Closes `done` if the owner has not, and waits for the tray's tasks.
  ~Tray();

  // The ready callback of the icon's loop: the first icon, the menu, the click and icon tasks.
  void onReady();
  // The service is wired and started: the tray may act on it.
  void Ready(Service service);
  // The service has stopped: the tray's tasks end.
  void Done();

  void pauseAll();
  void resumeAll();

 private:
  bool waitReady();
  void handleClicks();
  void updateIcon();

  StatusIcon& icon_;
  CancelFunc cancel_;
  std::string version_;
  Clock& clock_;
  Chan<bool> done_{1};
  Chan<bool> ready_{1};
  std::once_flag done_once_, ready_once_;
  Service svc_;
  SteadyTime greenUntil_{};
  int open_ = 0, pause_ = 0, resume_ = 0, shutdown_ = 0;
  WaitGroup tasks_;
};

}  // namespace vn::tray
