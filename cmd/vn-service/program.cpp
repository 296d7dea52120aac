// The vn-service program around Run: signals, the tray and the exit.
#include <atomic>
#include <cstdlib>

#include "base/context.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/task.h"
#include "buildinfo.h"
#include "service.h"
#include "tray/sni.h"
#include "tray/tray.h"

namespace vn::service {
namespace {

// Serves the tray icon on this thread while the service runs in a task. Returns false when the
// icon could not be served at all (the service has not run then).
bool RunWithTray(const Context& proc, CancelFunc end_proc, const Context& force, const Seams& seams, Error& result) {
  tray::StatusIcon icon;
  tray::Tray tray(icon, end_proc, kVersion);
  std::atomic<bool> started{false};
  Task run_task;
  Error served = icon.Run(
      [&] {
        tray.onReady();
        started = true;
        run_task = Go("service-run", [&] {
          result = Run(proc, force, &tray, seams);
          tray.Done();
          icon.Quit();
        });
      },
      [&] {
        // The tray loop ended (for instance the bus went away): the service stops too.
        if (started) end_proc();
      });
  run_task.Join();
  tray.Done();
  if (served && !started) {
    Log().Warn("tray unavailable; running without tray", {Err(served)});
    return false;
  }
  return true;
}

}  // namespace

int Main(const Seams& seams) {
  SetUpProgramSignals();
  auto [proc, end_proc] = WithCancel(Background());
  auto [force, close_force] = WithCancel(Background());
  auto [sig_ctx, end_sig] = WithCancel(Background());

  auto sigs = WatchSignals(sig_ctx, 2);
  if (!sigs) Log().Fatal("vn-service failed", {Err(sigs.error())});
  // The first signal drains, the second forces the stop; later ones do nothing.
  Task signal_task = Go("signal-wait", [sigs = *sigs, sig_ctx, end_proc, close_force] {
    if (!sigs.Recv(sig_ctx)) return;
    end_proc();
    if (!sigs.Recv(sig_ctx)) return;
    close_force();
    while (sigs.Recv(sig_ctx)) {
    }
  });

  Error err;
  bool ran = false;
  if (tray::hasDisplay() && tray::hasTrayHost()) {
    ran = RunWithTray(proc, end_proc, force, seams, err);
  } else if (tray::hasDisplay()) {
    Log().Info("no system tray host detected; running without tray");
  } else {
    Log().Info("no display server detected; running headless (no tray)");
  }
  if (!ran) err = Run(proc, force, nullptr, seams);
  end_sig();
  signal_task.Join();
  HandleRunError(err);
  end_proc();
  return 0;
}

}  // namespace vn::service
