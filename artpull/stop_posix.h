// What the POSIX waits need of the stop signals; only the POSIX files of
// artpull's OS layer include this.
#pragma once

#include <signal.h>

namespace artpull {

// The signal mask for a wait that a stop signal is to end: the mask of the
// process with the stop signals let through, which are blocked everywhere
// else, so that none comes between a look at stop_requested and the wait.
// Null while they are not caught.
const sigset_t* stop_wait_mask();

// For a forked process that has nothing to keep: the stop signals end it
// again as they end any process, and are no longer blocked. False when the
// system refuses.
bool give_stop_signals_back();

}  // namespace artpull
