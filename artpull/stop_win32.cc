// The stop events on Windows: the console's Ctrl-C, Ctrl-Break and close
// events, caught into a flag that the waits look at between their slices.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "artpull/stop.h"

namespace artpull {
namespace {

std::atomic<DWORD> g_stop{0};  // the console event that asked for the stop, plus one
bool g_catching = false;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (g_stop == 0) g_stop = event + 1;
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::string catch_stop_signals() {
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
    return "Windows error " + std::to_string(::GetLastError());
  g_catching = true;
  return "";
}

bool stop_requested() {
  return g_catching && g_stop != 0;
}

// A driver tells a break from a failure by the status a console break
// leaves, STATUS_CONTROL_C_EXIT.
void end_like_an_interrupt() {
  const DWORD event = g_stop;
  if (!g_catching || (event != CTRL_C_EVENT + 1 && event != CTRL_BREAK_EVENT + 1)) return;
  std::fflush(nullptr);
  ::ExitProcess(0xC000013A);
}

}  // namespace artpull
