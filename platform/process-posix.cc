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

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler;
  ::sigaction(sig, &sa, nullptr);
}

constexpr int kShellInterruptStatus = 128 + SIGINT;  // a shell's word for a child ended by it

Ended ended_from(int status) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return Ended::kInterrupted;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kShellInterruptStatus) return Ended::kInterrupted;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ended::kSuccess;
  return Ended::kFailure;
}

int spawn_and_wait(const std::string& path, const std::vector<std::string>& argv,
                   bool shield_interrupts, Ended& ended) {
  ended = Ended::kFailure;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &g_changed);
  posix_spawnattr_setsigmask(&attr, &g_orig_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int shielded[] = {SIGINT, SIGQUIT};
  if (shield_interrupts) {
    // Ignoring a signal drops it when pending: a break from before the start
    // is taken first.
    collect_breaks();
    for (int sig : shielded)
      if (!g_ignored_at_start[sig]) set_disposition(sig, SIG_IGN);
  }
  pid_t pid = 0;
  std::vector<char*> env = child_environment();
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended = ended_from(status);
  }
  if (shield_interrupts) {
    // A blocked signal is kept pending even while ignored; setting SIG_IGN
    // once more drops what came during the run.
    for (int sig : shielded) {
      if (g_ignored_at_start[sig]) continue;
      set_disposition(sig, SIG_IGN);
      set_disposition(sig, on_break);
    }
  }
  return rc;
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
  return spawn_and_wait(interpreter, {interpreter, "-c", quoted_command(program, words)}, true,
                        ended);
}

// A NUL ends its argument, as it would have ended the string.
int run_with_tail(const std::string& path, const std::string& tail, Ended& ended) {
  std::vector<std::string> argv{path};
  for (const std::string& w : split_words(tail)) argv.push_back(w.substr(0, w.find('\0')));
  return spawn_and_wait(path, argv, false, ended);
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
