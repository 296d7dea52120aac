/*
 * Drives the tray's menu and icon colour from the service's state. Tray receives the Service
 * through Ready, which takes effect once, and done_ is closed through Done, also once. The
 * destructor calls Done and then waits for the tasks. onReady builds the menu and starts two
 * tasks: one turns click ids into actions, and the other recomputes the icon every second. Both
 * tasks, along with the pause and resume actions, first wait until the service is ready or done_
 * has closed.
 */
#include "tray/tray.h"

#include <unistd.h>

#include <climits>

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "icogen/trayicons.h"

namespace vn::tray {

using namespace std::chrono_literals;

// Precedence is Red, then Green, then Amber, then Grey. Active operations keep the icon Green for
// 3 seconds through greenUntil. If operations are active at 10 s, greenUntil becomes 13 s, so a
// tick at 12 s with nothing active is still Green and a tick at 13 s falls through. Grey needs at
// least one game, with every game paused.
Icon computeIcon(bool signed_in, bool operations_active, const std::vector<GameView>& games, SteadyTime now,
                 SteadyTime& greenUntil) {
  if (!signed_in) return Icon::Red;
  if (operations_active) {
    greenUntil = now + 3s;
    return Icon::Green;
  }
  if (now < greenUntil) return Icon::Green;
  if (games.empty()) return Icon::Amber;
  for (const auto& g : games) {
    if (!g.paused) return Icon::Amber;
  }
  return Icon::Grey;
}

namespace {

const std::string& IconPNG(Icon icon) {
  const auto& icons = icogen::Icons();
  switch (icon) {
    case Icon::Red:
      return icons.iconRed;
    case Icon::Green:
      return icons.iconGreen;
    case Icon::Grey:
      return icons.iconGrey;
    case Icon::Amber:
      break;
  }
  return icons.iconAmber;
}

}  // namespace

// Prefers vn-gui in the same folder as the running executable. readlink adds no terminator, so the
// path is built from its length. If that file exists but fails to start, PATH is not tried.
void launchGUI() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string beside = path::Join(path::Dir(std::string(buf, static_cast<size_t>(n))), "vn-gui");
    if (::access(beside.c_str(), F_OK) == 0) {
      auto child = SpawnDetached(beside, {});
      if (!child) Log().Warn("tray: failed to launch vn-gui", {Err(child.error()), F("path", beside)});
      return;
    }
  }
  const char* path = ::getenv("PATH");
  auto found = LookPath("vn-gui", path ? path : "");
  if (!found) {
    Log().Warn("tray: vn-gui not found", {Err(found.error())});
    return;
  }
  auto child = SpawnDetached(*found, {});
  if (!child) Log().Warn("tray: vn-gui not found", {Err(child.error())});
}

Tray::Tray(StatusIcon& icon, CancelFunc cancel, std::string version, Clock& clock)
    : icon_(icon), cancel_(std::move(cancel)), version_(std::move(version)), clock_(clock) {}

Tray::~Tray() {
  Done();
  tasks_.Wait();
}

void Tray::Ready(Service service) {
  std::call_once(ready_once_, [&] {
    svc_ = std::move(service);
    ready_.Close();
  });
}

void Tray::Done() {
  std::call_once(done_once_, [&] { done_.Close(); });
}

bool Tray::waitReady() {
  bool ready = false;
  Select()
      .Recv(ready_, [](bool) {}, [&] { ready = true; })
      .Recv(done_, [](bool) {}, [] {})
      .Wait();
  // Both may be closed; readiness wins only when the service is not gone.
  return ready && !done_.Closed();
}

// Menu ids come from AddMenuItem in order and are kept for handleClicks. The version entry is
// disabled, so clicking it sends nothing.
void Tray::onReady() {
  icon_.SetIcon(IconPNG(Icon::Amber));
  icon_.SetTooltip("Varnel");
  open_ = icon_.AddMenuItem("Open Varnel", "Launch the GUI");
  pause_ = icon_.AddMenuItem("Pause All", "Pause monitoring for all games");
  resume_ = icon_.AddMenuItem("Resume All", "Resume monitoring for all games");
  icon_.AddSeparator();
  shutdown_ = icon_.AddMenuItem("Shutdown", "Shut down the service");
  icon_.AddSeparator();
  int version = icon_.AddMenuItem("Version: " + version_, "");
  icon_.Disable(version);
  tasks_.Go("tray-clicks", [this] { handleClicks(); });
  tasks_.Go("tray-icon", [this] { updateIcon(); });
}

void Tray::handleClicks() {
  bool running = true;
  while (running) {
    std::optional<int> clicked;
    Select()
        .Recv(done_, [](bool) {}, [&] { running = false; })
        .Recv(icon_.Clicks(), [&](int id) { clicked = id; }, [&] { running = false; })
        .Wait();
    // A closed done_ or a closed click channel ends the loop.
    if (!running || !clicked) continue;
    if (*clicked == open_) launchGUI();
    else if (*clicked == pause_) pauseAll();
    else if (*clicked == resume_) resumeAll();
    else if (*clicked == shutdown_ && cancel_) cancel_();
  }
}

// Already-paused games are skipped. A failed pause is logged, and the loop moves on to the rest.
void Tray::pauseAll() {
  if (!waitReady()) return;
  for (const auto& g : svc_.games()) {
    if (g.paused) continue;
    if (Error err = svc_.pauseGame(g.game_id)) Log().Warn("tray: pause game failed", {F("game_id", g.game_id), Err(err)});
  }
}

void Tray::resumeAll() {
  if (!waitReady()) return;
  for (const auto& g : svc_.games()) {
    if (!g.paused) continue;
    if (Error err = svc_.resumeGame(g.game_id)) {
      Log().Warn("tray: resume game failed", {F("game_id", g.game_id), Err(err)});
    }
  }
}

// Stops when done_ closes or the service's worker context ends. The icon is set only when its
// colour changes, and greenUntil_ carries the green window from one tick to the next.
void Tray::updateIcon() {
  if (!waitReady()) return;
  Ticker ticker = clock_.NewTicker(1s);
  std::optional<Icon> last;
  bool running = true;
  while (running) {
    Select()
        .Recv(done_, [](bool) {}, [&] { running = false; })
        .Done(svc_.workerCtx, [&] { running = false; })
        .Recv(ticker.C(), [&](SteadyTime now) {
          Icon icon = computeIcon(svc_.signedIn(), svc_.manualOperationsActive(), svc_.games(), now, greenUntil_);
          if (icon != last) {
            icon_.SetIcon(IconPNG(icon));
            last = icon;
          }
        })
        .Wait();
  }
  ticker.Stop();
}

}  // namespace vn::tray
