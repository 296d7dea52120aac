#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

// What a program does at its start; returns the exit status the test expects to be 0.
int ProgramStart() {
  // Threads that exist before the set-up (a task, the clock's timer thread) must not take the
  // termination signals either.
  Chan<bool> release(1);
  Task early = Go("early", [release] { (void)release.Recv(Background()); });
  auto [timed, cancel_timed] = WithTimeout(Background(), 1h);

  SetUpProgramSignals();
  auto [ctx, cancel] = WithCancel(Background());
  auto sigs = WatchSignals(ctx);
  if (!sigs) return 10;
  auto [bounded, cancel_bounded] = WithTimeout(Background(), 60s);
  ::kill(::getpid(), SIGTERM);
  if (sigs->Recv(bounded).value_or(0) != SIGTERM) return 11;
  ::kill(::getpid(), SIGINT);
  if (sigs->Recv(bounded).value_or(0) != SIGINT) return 12;
  ::raise(SIGPIPE);  // ignored: still here
  cancel();
  auto end = sigs->Recv(bounded);
  if (end || !Is(end.error(), ErrClosedChannel)) return 13;
  release.TrySend(true);
  early.Join();
  return 0;
}

// Runs in a fresh process, as a program would.
TEST(SignalsDeathTest, TerminationSignalsArriveOnChannel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ProgramStart()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vn
