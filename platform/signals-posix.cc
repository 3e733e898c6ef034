// POSIX signals: the break flag and its handlers, and the terminal's mode
// given back before a fatal signal ends the process.
#include <signal.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix-internal.h"

namespace plat {

using namespace internal;

// ---- signals -----------------------------------------------------------------
//
// The break signals are blocked while the driver works and let through only
// inside its waits for outside input (ppoll with the wait mask), so that a
// break can neither slip in between a look at the flag and a wait nor be
// lost between reading the flag and clearing it.

namespace internal {

volatile sig_atomic_t g_break = 0;
sigset_t g_changed;
sigset_t g_orig_mask;
sigset_t g_wait_mask;
bool g_ignored_at_start[NSIG];

void on_break(int sig) {
  if (g_break == 0) g_break = sig;
}

namespace {
bool g_initialised = false;
}  // namespace

bool breaks_caught() {
  return g_initialised;
}

}  // namespace internal

namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kQuietSignals[] = {SIGPIPE, SIGXFSZ};
// Signals that end the process: the terminal gets its mode back first.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL, SIGTRAP,
                                 SIGSYS,  SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};
sigset_t g_caught;                      // the break signals we catch, blocked outside the waits
struct sigaction g_fatal_before[NSIG];  // what was there before (a sanitizer's, say)

void on_fatal(int sig, siginfo_t* info, void*) {
  restore_found_mode();
  ::sigaction(sig, &g_fatal_before[sig], nullptr);
  // A fault of the program itself comes again when the handler returns, now
  // to the handler from before; anything else is raised again.
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  if (fault && info && info->si_code > 0) return;
  ::raise(sig);
}

Signal signal_of(int sig) {
  switch (sig) {
    case SIGINT:
      return Signal::kInterrupt;
    case SIGTERM:
      return Signal::kTerminate;
    case SIGHUP:
      return Signal::kHangup;
    case SIGQUIT:
      return Signal::kQuit;
    default:
      return Signal::kNone;
  }
}

bool was_ignored(int sig) {
  struct sigaction old;
  ::sigaction(sig, nullptr, &old);
  return old.sa_handler == SIG_IGN;
}

}  // namespace

namespace internal {

// Lets a blocked break signal through to its handler, which sets the flag.
void collect_breaks() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  bool any = false;
  for (int sig : kBreakSignals)
    any = any || (sigismember(&g_caught, sig) && sigismember(&pending, sig));
  if (!any) return;
  sigset_t old;
  ::sigprocmask(SIG_SETMASK, &g_wait_mask, &old);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace internal

void init_process() {
  sigemptyset(&g_changed);
  sigemptyset(&g_caught);
  ::sigprocmask(SIG_SETMASK, nullptr, &g_orig_mask);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &sa, nullptr);
  for (int sig : kBreakSignals) {
    g_ignored_at_start[sig] = was_ignored(sig);
    if (g_ignored_at_start[sig]) continue;
    sa.sa_handler = on_break;
    sa.sa_flags = 0;  // no SA_RESTART: a waiting read must notice the break
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&g_changed, sig);
    sigaddset(&g_caught, sig);
  }
  for (int sig : kQuietSignals) {
    g_ignored_at_start[sig] = was_ignored(sig);
    if (g_ignored_at_start[sig]) continue;
    sa.sa_handler = SIG_IGN;
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&g_changed, sig);
  }
  struct sigaction fatal;
  std::memset(&fatal, 0, sizeof fatal);
  sigemptyset(&fatal.sa_mask);
  fatal.sa_sigaction = on_fatal;
  fatal.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND;
  for (int sig : kFatalSignals) {
    g_ignored_at_start[sig] = was_ignored(sig);
    if (g_ignored_at_start[sig]) continue;
    ::sigaction(sig, &fatal, &g_fatal_before[sig]);
    sigaddset(&g_changed, sig);
  }
  ::sigprocmask(SIG_BLOCK, &g_caught, nullptr);
  ::sigprocmask(SIG_SETMASK, nullptr, &g_wait_mask);
  for (int sig : kBreakSignals)
    if (sigismember(&g_caught, sig)) sigdelset(&g_wait_mask, sig);
  g_initialised = true;
}

// No handler can run between the read and the clear: the break signals are
// blocked here.
Signal take_break() {
  collect_breaks();
  int sig = g_break;
  g_break = 0;
  return signal_of(sig);
}

bool break_pending() {
  collect_breaks();
  return g_break != 0;
}

}  // namespace plat
