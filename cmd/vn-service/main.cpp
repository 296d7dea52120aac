// vn-service: the per-user background service. Takes no arguments.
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

namespace {

// Serves the tray icon on this thread while the service runs in a task. Returns false when the
// icon could not be served at all (the service has not run then).
bool RunWithTray(const vn::Context& proc, vn::CancelFunc end_proc, const vn::Context& force, vn::Error& result) {
  vn::tray::StatusIcon icon;
  vn::tray::Tray tray(icon, end_proc, vn::service::kVersion);
  std::atomic<bool> started{false};
  vn::Task run_task;
  vn::Error served = icon.Run(
      [&] {
        tray.onReady();
        started = true;
        run_task = vn::Go("service-run", [&] {
          result = vn::service::Run(proc, force, &tray);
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
    vn::Log().Warn("tray unavailable; running without tray", {vn::Err(served)});
    return false;
  }
  return true;
}

}  // namespace

int main() {
  vn::SetUpProgramSignals();
  auto [proc, end_proc] = vn::WithCancel(vn::Background());
  auto [force, close_force] = vn::WithCancel(vn::Background());
  auto [sig_ctx, end_sig] = vn::WithCancel(vn::Background());

  auto sigs = vn::WatchSignals(sig_ctx, 2);
  if (!sigs) vn::Log().Fatal("vn-service failed", {vn::Err(sigs.error())});
  // The first signal drains, the second forces the stop; later ones do nothing.
  vn::Task signal_task = vn::Go("signal-wait", [sigs = *sigs, sig_ctx, end_proc, close_force] {
    if (!sigs.Recv(sig_ctx)) return;
    end_proc();
    if (!sigs.Recv(sig_ctx)) return;
    close_force();
    while (sigs.Recv(sig_ctx)) {
    }
  });

  vn::Error err;
  bool ran = false;
  if (vn::tray::hasDisplay() && vn::tray::hasTrayHost()) {
    ran = RunWithTray(proc, end_proc, force, err);
  } else if (vn::tray::hasDisplay()) {
    vn::Log().Info("no system tray host detected; running without tray");
  } else {
    vn::Log().Info("no display server detected; running headless (no tray)");
  }
  if (!ran) err = vn::service::Run(proc, force);
  end_sig();
  signal_task.Join();
  vn::service::HandleRunError(err);
  end_proc();
  return 0;
}
