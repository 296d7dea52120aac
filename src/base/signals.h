// Process signals for the programs, in one place. First thing in main, before any thread starts:
//   SetUpProgramSignals();
//   auto sigs = WatchSignals(ctx);  // a channel of SIGINT / SIGTERM
// The termination signals stay blocked in every thread, so none of them ends the process behind the
// program's back; the task started by WatchSignals takes them off the process through a signalfd.
#pragma once

#include <cstddef>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace vn {

// Blocks SIGINT and SIGTERM in the calling thread (threads started afterwards inherit the mask) and
// ignores SIGPIPE, so a write to a vanished peer fails with EPIPE instead of ending the process.
void SetUpProgramSignals();

// Starts the task "signals", which delivers each SIGINT and SIGTERM sent to the process on the returned
// channel (a signal arriving while the channel is full is dropped) and closes the channel once ctx is
// done. Needs SetUpProgramSignals first. Errors: "signalfd: ...".
Result<Chan<int>> WatchSignals(const Context& ctx, size_t capacity = 2);

namespace detail {
// Starts `fn` on a std::thread whose mask also blocks SIGINT and SIGTERM: the foundation's own threads
// (tasks, the clock's timer thread) never take a termination signal, even when started before
// SetUpProgramSignals.
std::thread StartThreadWithSignalsBlocked(TaskFunc fn);
}  // namespace detail

}  // namespace vn
