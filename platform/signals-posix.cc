// POSIX signals: the break flag and its handlers, and the terminal's mode
// given back before a fatal signal ends the process.
#include <signal.h>

#include <cerrno>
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
  // Without the handler from before, the default action (SA_RESETHAND put it
  // back on the way in) ends the process at once.
  if (::sigaction(sig, &g_fatal_before[sig], nullptr) != 0) ::raise(sig);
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

int note_ignored_at_start(int sig) {
  struct sigaction old;
  if (::sigaction(sig, nullptr, &old) != 0) return errno;
  g_ignored_at_start[sig] = old.sa_handler == SIG_IGN;
  return 0;
}

// The handler `sa` for `sig`, unless the signal was ignored at start;
// `before` gets what was there.
int take_over(int sig, const struct sigaction& sa, struct sigaction* before = nullptr) {
  if (int err = note_ignored_at_start(sig)) return err;
  if (g_ignored_at_start[sig]) return 0;
  if (::sigaction(sig, &sa, before) != 0) return errno;
  sigaddset(&g_changed, sig);
  return 0;
}

int catch_breaks() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_break;
  sa.sa_flags = 0;  // no SA_RESTART: a waiting read must notice the break
  for (int sig : kBreakSignals) {
    if (int err = take_over(sig, sa)) return err;
    if (!g_ignored_at_start[sig]) sigaddset(&g_caught, sig);
  }
  return 0;
}

int ignore_quiet_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  for (int sig : kQuietSignals)
    if (int err = take_over(sig, sa)) return err;
  return 0;
}

int catch_fatal_signals() {
  struct sigaction fatal;
  std::memset(&fatal, 0, sizeof fatal);
  sigemptyset(&fatal.sa_mask);
  fatal.sa_sigaction = on_fatal;
  fatal.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND;
  for (int sig : kFatalSignals)
    if (int err = take_over(sig, fatal, &g_fatal_before[sig])) return err;
  return 0;
}

// SIGCHLD at its default whatever the driver was started with: ignored, the
// system would reap the fetcher itself and the wait for it would find none.
int default_child_signal() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  return ::sigaction(SIGCHLD, &sa, nullptr) == 0 ? 0 : errno;
}

// The break signals blocked outside the waits, and let through inside them.
int block_breaks() {
  if (::sigprocmask(SIG_BLOCK, &g_caught, nullptr) != 0) return errno;
  if (::sigprocmask(SIG_SETMASK, nullptr, &g_wait_mask) != 0) return errno;
  for (int sig : kBreakSignals)
    if (sigismember(&g_caught, sig)) sigdelset(&g_wait_mask, sig);
  return 0;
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

int init_process() {
  sigemptyset(&g_changed);
  sigemptyset(&g_caught);
  if (::sigprocmask(SIG_SETMASK, nullptr, &g_orig_mask) != 0) return errno;
  if (int err = default_child_signal()) return err;
  if (int err = catch_breaks()) return err;
  if (int err = ignore_quiet_signals()) return err;
  if (int err = catch_fatal_signals()) return err;
  if (int err = block_breaks()) return err;
  g_initialised = true;
  return 0;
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
