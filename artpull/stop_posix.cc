// The stop signals on POSIX: caught into a flag, and blocked except inside
// the waits, which let them through (stop_posix.h).
#include "artpull/stop_posix.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "artpull/stop.h"

namespace artpull {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_stop = 0;
sigset_t g_wait_mask;  // the signal mask while waiting
bool g_catching = false;

void on_stop_signal(int sig) {
  if (g_stop == 0) g_stop = sig;
}

// No SA_RESTART: a wait must see the signal.
bool set_action(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(sig, &sa, nullptr) == 0;
}

sigset_t stop_set() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  return stops;
}

// The signals that came while blocked, whose handlers have not run yet;
// none when the system cannot say.
sigset_t pending_signals() {
  sigset_t now;
  if (::sigpending(&now) != 0) sigemptyset(&now);
  return now;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

std::string catch_stop_signals() {
  for (int sig : kStopSignals)
    if (!set_action(sig, on_stop_signal)) return errno_text(errno);
  if (!set_action(SIGPIPE, SIG_IGN)) return errno_text(errno);
  const sigset_t stops = stop_set();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &stops, &g_wait_mask); err != 0)
    return errno_text(err);
  for (int sig : kStopSignals) sigdelset(&g_wait_mask, sig);
  g_catching = true;
  return "";
}

bool stop_requested() {
  if (!g_catching) return false;
  const sigset_t pending = pending_signals();
  for (int sig : kStopSignals)
    if (sigismember(&pending, sig) == 1) return true;
  return g_stop != 0;
}

const sigset_t* stop_wait_mask() {
  return g_catching ? &g_wait_mask : nullptr;
}

bool give_stop_signals_back() {
  for (int sig : kStopSignals)
    if (!set_action(sig, SIG_DFL)) return false;
  const sigset_t stops = stop_set();
  if (::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr) != 0) return false;
  g_catching = false;
  return true;
}

// The caller (a driver, a shell) can only tell an interrupt from a failure
// by the way the process ended. Where the system refuses a step, the
// process ends by its exit status instead.
void end_like_an_interrupt() {
  if (!g_catching) return;
  const sigset_t pending = pending_signals();
  const bool seen = g_stop == SIGINT || (g_stop == 0 && sigismember(&pending, SIGINT) == 1);
  if (!seen || !set_action(SIGINT, SIG_DFL)) return;
  if (::raise(SIGINT) != 0) return;  // kept pending while blocked
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGINT);
  // The unblock delivers it before it returns: a return from here is the
  // unblock refused.
  if (::pthread_sigmask(SIG_UNBLOCK, &only, nullptr) != 0) return;
}

}  // namespace artpull
