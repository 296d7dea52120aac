// vn-service: the per-user background service. Takes no arguments.
#include <cstdlib>

#include "base/context.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/task.h"
#include "service.h"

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

  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) {
    vn::Log().Info("no system tray host detected; running without tray");
  } else {
    vn::Log().Info("no display server detected; running headless (no tray)");
  }
  vn::Error err = vn::service::Run(proc, force);
  end_sig();
  signal_task.Join();
  vn::service::HandleRunError(err);
  end_proc();
  return 0;
}
