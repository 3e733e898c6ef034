// The process's stop signals: SIGINT, SIGTERM and SIGHUP end the run at its
// next wait instead of killing it, so that what is complete is kept; SIGPIPE
// is ignored. On Windows the console's Ctrl-C, Ctrl-Break and close events
// do the same.
#pragma once

#include <string>

namespace artpull {

// Empty once the stop signals are caught; else why they cannot be, in words.
std::string catch_stop_signals();
bool stop_requested();
// When SIGINT stopped the run: ends the process by it, now that what is
// complete is kept and the rest cleaned up (on Windows: Ctrl-C or
// Ctrl-Break, and the end is STATUS_CONTROL_C_EXIT).
void end_like_an_interrupt();

}  // namespace artpull
