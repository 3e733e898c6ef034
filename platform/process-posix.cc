// POSIX processes: the fetcher started with posix_spawn and waited for.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix-internal.h"

extern char** environ;

namespace plat {

using namespace internal;

// ---- processes -----------------------------------------------------------------

namespace {

// "NAME=value" for each variable set for the programs started.
std::vector<std::string> g_child_env;

// The driver's environment with the variables set for its programs in
// place of those of the same names.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& set : g_child_env)
      replaced = replaced || std::strncmp(*e, set.c_str(), set.find('=') + 1) == 0;
    if (!replaced) env.push_back(*e);
  }
  for (std::string& set : g_child_env) env.push_back(set.data());
  env.push_back(nullptr);
  return env;
}

int set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler;
  return ::sigaction(sig, &sa, nullptr) == 0 ? 0 : errno;
}

constexpr int kShellInterruptStatus = 128 + SIGINT;  // a shell's word for a child ended by it

Ended ended_from(int status) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return Ended::kInterrupted;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kShellInterruptStatus) return Ended::kInterrupted;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ended::kSuccess;
  return Ended::kFailure;
}

// What the driver does with the keyboard's interrupt and quit while the
// program runs.
enum class Interrupts {
  kShielded,  // ignored: they were meant for the program (a command interpreter)
  kCaught,    // caught as breaks, as at any other time
};

constexpr int kShieldedSignals[] = {SIGINT, SIGQUIT};

// Ignoring a signal drops it when pending: a break from before the start is
// taken first.
int shield_interrupts() {
  collect_breaks();
  for (int sig : kShieldedSignals) {
    if (g_ignored_at_start[sig]) continue;
    if (int err = set_disposition(sig, SIG_IGN)) return err;
  }
  return 0;
}

// A blocked signal is kept pending even while ignored; setting SIG_IGN once
// more drops what came during the run. The handlers go back even when a step
// before failed.
int unshield_interrupts() {
  int first = 0;
  for (int sig : kShieldedSignals) {
    if (g_ignored_at_start[sig]) continue;
    const int dropped = set_disposition(sig, SIG_IGN);
    const int restored = set_disposition(sig, on_break);
    if (!first) first = dropped ? dropped : restored;
  }
  return first;
}

// The program gets the signal state the driver found: the dispositions it
// changed back to their defaults, the mask it started with.
int give_found_signals(posix_spawnattr_t& attr) {
  if (int err = posix_spawnattr_setsigdefault(&attr, &g_changed)) return err;
  if (int err = posix_spawnattr_setsigmask(&attr, &g_orig_mask)) return err;
  return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

int start_and_wait(const std::string& path, const std::vector<std::string>& argv,
                   const posix_spawnattr_t& attr, Ended& ended) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::vector<char*> env = child_environment();
  const int err = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), env.data());
  if (err) return err;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ended = ended_from(status);
  return 0;
}

int start_shielded(const std::string& path, const std::vector<std::string>& argv,
                   const posix_spawnattr_t& attr, Ended& ended) {
  int err = shield_interrupts();
  if (!err) err = start_and_wait(path, argv, attr, ended);
  const int unshielded = unshield_interrupts();
  return err ? err : unshielded;
}

int spawn_and_wait(const std::string& path, const std::vector<std::string>& argv,
                   Interrupts interrupts, Ended& ended) {
  ended = Ended::kFailure;
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr)) return err;
  int err = give_found_signals(attr);
  if (!err) {
    err = interrupts == Interrupts::kShielded ? start_shielded(path, argv, attr, ended)
                                              : start_and_wait(path, argv, attr, ended);
  }
  const int destroyed = posix_spawnattr_destroy(&attr);
  return err ? err : destroyed;
}

// Each word in single quotes, a ' written as '\''.
std::string quoted_command(const std::string& program, const std::vector<std::string>& words) {
  std::string cmd = program;
  for (const std::string& w : words) {
    cmd += " '";
    for (char c : w) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "'";
  }
  return cmd;
}

// The most one argument of a new program may hold, its NUL included.
constexpr std::size_t kMaxArgument = 131072;

}  // namespace

std::string default_interpreter() {
  return "/bin/sh";
}

std::string interpreter_variable() {
  return "$COMSPEC";
}

// Inside single quotes a POSIX shell acts on no byte but the closing quote,
// which the quoting itself takes care of.
bool command_word_passable(const std::string&) {
  return true;
}

bool command_fits(const std::string& program, const std::vector<std::string>& words) {
  return quoted_command(program, words).size() + 1 <= kMaxArgument;
}

int run_command(const std::string& interpreter, const std::string& program,
                const std::vector<std::string>& words, Ended& ended) {
  return spawn_and_wait(interpreter, {interpreter, "-c", quoted_command(program, words)},
                        Interrupts::kShielded, ended);
}

// A NUL ends its argument, as it would have ended the string.
int run_with_tail(const std::string& path, const std::string& tail, Ended& ended) {
  std::vector<std::string> argv{path};
  for (const std::string& w : split_words(tail)) argv.push_back(w.substr(0, w.find('\0')));
  return spawn_and_wait(path, argv, Interrupts::kCaught, ended);
}

void set_child_env(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  for (std::string& set : g_child_env) {
    if (set.compare(0, name.size() + 1, entry, 0, name.size() + 1) == 0) {
      set = entry;
      return;
    }
  }
  g_child_env.push_back(entry);
}

std::string get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace plat
