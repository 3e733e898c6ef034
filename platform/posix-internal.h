// What the POSIX files of the operating-system layer share among
// themselves; nothing outside platform/ includes this.
#pragma once

#include <signal.h>

namespace plat::internal {

// ---- signals-posix.cc -----------------------------------------------------------

extern volatile sig_atomic_t g_break;  // the first break signal not yet taken
extern sigset_t g_changed;             // dispositions we changed: the child gets the default back
extern sigset_t g_orig_mask;           // the mask we started with: the child gets it back
extern sigset_t g_wait_mask;           // the mask inside a wait: the break signals let through
extern bool g_ignored_at_start[NSIG];

void on_break(int sig);
// True once the break handlers are in place (init_process).
bool breaks_caught();
// Lets a blocked break signal through to its handler, which sets the flag.
void collect_breaks();

// ---- terminal-posix.cc ----------------------------------------------------------

// Gives the terminal the mode it was found in, if the driver changed it.
void restore_found_mode();

}  // namespace plat::internal
