// Windows breaks: the console control handler and the break flag, and the
// console's mode given back before a crash ends the process.

#include <csignal>

#include "platform/win32-internal.h"

namespace plat {

using namespace internal;

// ---- signals -----------------------------------------------------------------

volatile LONG internal::g_shielded = 0;

namespace {

volatile LONG g_break = 0;  // a Signal, set by the control handler

void raise_break(Signal sig) {
  ::InterlockedCompareExchange(&g_break, static_cast<LONG>(sig), 0);
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // As system(3) does, the keyboard's interrupts belong to the
      // interpreter while it runs.
      if (!g_shielded) raise_break(Signal::kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      raise_break(Signal::kHangup);
      return TRUE;
    default:
      return FALSE;
  }
}

// A crash or an abort ends the process, but the console gets its mode back
// first.
LONG WINAPI on_crash(EXCEPTION_POINTERS*) {
  restore_found_mode();
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
  restore_found_mode();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Children get the standard handles through inheritance.
void make_inheritable(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (usable(h)) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

}  // namespace

int init_process() {
  // A device error fails the call at once instead of asking the user; the
  // mode is inherited by the fetcher.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  ::SetConsoleCtrlHandler(on_control, TRUE);
  ::SetUnhandledExceptionFilter(on_crash);
  std::signal(SIGABRT, on_abort);
  make_inheritable(STD_INPUT_HANDLE);
  make_inheritable(STD_OUTPUT_HANDLE);
  make_inheritable(STD_ERROR_HANDLE);
  return 0;
}

Signal take_break() {
  return static_cast<Signal>(::InterlockedExchange(&g_break, 0));
}

bool break_pending() {
  return g_break != 0;
}

}  // namespace plat
