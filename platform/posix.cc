// POSIX implementation of the operating-system layer.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/platform.h"

extern char** environ;

namespace plat {

namespace {

using seam::fault_at;
using seam::FaultAction;

const std::string kNoName;

}  // namespace

// ---- files ---------------------------------------------------------------------

int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out) {
  out = kNoFd;
  PLAT_FAULT("open", name);
  int f = O_CLOEXEC;
  switch (access) {
    case Access::kReadWrite:
      f |= O_RDWR;
      break;
    case Access::kWriteOnly:
      f |= O_WRONLY;
      break;
    case Access::kReadOnly:
      f |= O_RDONLY;
      break;
  }
  if (flags.create_excl) f |= O_CREAT | O_EXCL;
  if (flags.create) f |= O_CREAT;
  if (flags.truncate) f |= O_CREAT | O_TRUNC;
  if (flags.no_follow) f |= O_NOFOLLOW;
  if (flags.append) f |= O_APPEND;
  // Non-blocking, so that a FIFO under the name never makes the open wait
  // for a peer; it is refused below like anything else that is no regular
  // file (and a FIFO without a reader refuses writing with ENXIO).
  f |= O_NONBLOCK;
  for (;;) {
    int fd = ::open(name.c_str(), f, 0666);
    if (fd >= 0) {
      struct stat st;
      int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EACCES;
      // The status flags are known: what was asked, less O_NONBLOCK.
      if (!err && ::fcntl(fd, F_SETFL, flags.append ? O_APPEND : 0) != 0) err = errno;
      if (err) {
        ::close(fd);
        return err;
      }
      out = fd;
      return 0;
    }
    if (errno == ENXIO) return EACCES;
    if (errno != EINTR) return errno;
  }
}

int close_file(Fd fd) {
  PLAT_FAULT("close", kNoName);
  // Retrying close after EINTR could close a descriptor reused meanwhile.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int read_some(Fd fd, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  PLAT_FAULT("read", kNoName);
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int read_at(Fd fd, std::uint64_t pos, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  PLAT_FAULT("read", kNoName);
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(pos));
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int write_all(Fd fd, const void* buf, std::size_t n, std::size_t& put) {
  put = 0;
  int fault_err = 0;
  FaultAction act = fault_at("write", kNoName, fault_err);
  if (act == FaultAction::kFail) return fault_err;
  std::size_t limit = n;
  if (act == FaultAction::kShort || act == FaultAction::kKill) limit = n / 2;
  const char* p = static_cast<const char*>(buf);
  while (put < limit) {
    ssize_t w = ::write(fd, p + put, limit - put);
    if (w > 0) {
      put += static_cast<std::size_t>(w);
    } else if (w == 0) {
      return ENOSPC;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  if (act == FaultAction::kKill) seam::kill_self();
  if (act == FaultAction::kShort) return ENOSPC;
  return 0;
}

int file_length(Fd fd, std::uint64_t& len) {
  len = 0;
  PLAT_FAULT("length", kNoName);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  len = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

int seek_to(Fd fd, std::uint64_t pos) {
  PLAT_FAULT("seek", kNoName);
  if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return errno;
  return 0;
}

int cut_to(Fd fd, std::uint64_t len) {
  PLAT_FAULT("cut", kNoName);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int sync_file(Fd fd) {
  PLAT_FAULT("sync", kNoName);
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int copy_mode(const std::string& like, Fd fd) {
  struct stat st;
  if (::stat(like.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
  return 0;
}

int remove_file(const std::string& name) {
  PLAT_FAULT("remove", name);
  if (::unlink(name.c_str()) != 0) return errno;
  return 0;
}

int rename_file(const std::string& from, const std::string& to) {
  PLAT_FAULT("rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

namespace {
std::string dir_of(const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}
}  // namespace

int sync_dir_of(const std::string& name) {
  PLAT_FAULT("sync", name);
  int fd = ::open(dir_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a directory; that costs nothing here.
    if (errno != EINVAL && errno != EROFS) rc = errno;
    break;
  }
  ::close(fd);
  return rc;
}

std::string link_target(const std::string& name) {
  std::string cur = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[4096];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return cur;
    std::string target(buf, static_cast<std::size_t>(n));
    if (target[0] != '/' && cur.find('/') != std::string::npos) target = dir_of(cur) + "/" + target;
    cur = target;
  }
  return cur;
}

namespace {
void fill_stat(const struct stat& s, Stat& st) {
  if (S_ISREG(s.st_mode)) {
    st.kind = Kind::kRegular;
  } else if (S_ISLNK(s.st_mode)) {
    st.kind = Kind::kLink;
  } else {
    st.kind = Kind::kOther;
  }
  st.size = static_cast<std::uint64_t>(s.st_size);
  st.id.dev = static_cast<std::uint64_t>(s.st_dev);
  st.id.ino = static_cast<std::uint64_t>(s.st_ino);
  st.id.valid = true;
}

int stat_with(int (*fn)(const char*, struct stat*), const std::string& name, Stat& st) {
  st = Stat{};
  struct stat s;
  if (fn(name.c_str(), &s) != 0) return errno == ENOENT ? 0 : errno;
  fill_stat(s, st);
  return 0;
}
}  // namespace

int stat_name(const std::string& name, Stat& st) {
  return stat_with(::lstat, name, st);
}
int stat_follow(const std::string& name, Stat& st) {
  return stat_with(::stat, name, st);
}

int stat_fd(Fd fd, Stat& st) {
  st = Stat{};
  struct stat s;
  if (::fstat(fd, &s) != 0) return errno;
  fill_stat(s, st);
  return 0;
}

namespace {
int lock_exclusive(int fd) {
  PLAT_FAULT("lock", ".");
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

// The descriptor stays open, unused, for the rest of the process: the lock
// lives as long as it does, and close-on-exec keeps it out of the fetcher,
// which must not hold it on after the driver has gone.
int lock_work_dir() {
  int fd = -1;
  do {
    fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = lock_exclusive(fd);
  if (err == 0) return 0;
  ::close(fd);
  if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP) return 0;  // cannot lock here
  return err;
}

std::vector<FileId> std_stream_files() {
  std::vector<FileId> ids;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat s;
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) continue;
    ids.push_back(
        {static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino), true});
  }
  return ids;
}

bool names_entry_here(const std::string& path, const std::string& name) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base != name) return false;
  if (slash == std::string::npos) return true;
  struct stat dir, here;
  return ::stat(dir_of(path).c_str(), &dir) == 0 && ::stat(".", &here) == 0 &&
         dir.st_dev == here.st_dev && dir.st_ino == here.st_ino;
}

namespace {
bool dir_part_exists(const std::string& name) {
  if (name.find('/') == std::string::npos) return true;
  struct stat s;
  return ::stat(dir_of(name).c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}
}  // namespace

ErrorClass classify(int err, const std::string& name) {
  switch (err) {
    case ENOENT:
      return dir_part_exists(name) ? ErrorClass::kNotFound : ErrorClass::kPathNotFound;
    case ENOTDIR:
      return ErrorClass::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorClass::kTooManyFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ErrorClass::kDenied;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return ErrorClass::kConflict;
    case EROFS:
      return ErrorClass::kReadOnlyMedium;
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return ErrorClass::kNotReady;
    case EMEDIUMTYPE:
      return ErrorClass::kUnknownMedium;
    case EIO:
    case ESTALE:
    case ETIMEDOUT:
    case EREMOTEIO:
    case ENOLINK:
    case EUCLEAN:
      return ErrorClass::kDeviceFault;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorClass::kDiskFull;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
    case ELOOP:
      return ErrorClass::kBadName;
    default:
      return ErrorClass::kOther;
  }
}

bool start_lacked_memory(int err) {
  return err == ENOMEM || err == EAGAIN;
}

int device_code(int err) {
  switch (classify(err, "")) {
    case ErrorClass::kReadOnlyMedium:
      return 0;  // write-protected
    case ErrorClass::kNotReady:
      return 2;
    case ErrorClass::kUnknownMedium:
      return 7;
    default:
      return 12;  // general failure
  }
}

bool is_missing(int err) {
  return err == ENOENT;
}
bool is_existing(int err) {
  return err == EEXIST;
}
bool is_refused(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}
bool is_wrong_access(int err) {
  return err == EBADF || err == EINVAL;
}
bool is_other_file_system(int err) {
  return err == EXDEV;
}
int device_fault() {
  return EIO;
}
int access_denied() {
  return EACCES;
}

// ---- directory search ------------------------------------------------------------

struct DirScan {
  DIR* dir = nullptr;
};

int dir_begin(DirScan*& scan) {
  scan = nullptr;
  DIR* d = ::opendir(".");
  if (!d) return errno;
  scan = new DirScan{d};
  return 0;
}

bool dir_next(DirScan* scan, std::string& name) {
  if (!scan) return false;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(scan->dir);
    if (de) {
      name = de->d_name;
      return true;
    }
    if (errno == EINTR) continue;
    return false;
  }
}

void dir_end(DirScan* scan) {
  if (!scan) return;
  ::closedir(scan->dir);
  delete scan;
}

// ---- signals -----------------------------------------------------------------
//
// The break signals are blocked while the driver works and let through only
// inside its waits for outside input (ppoll with the wait mask), so that a
// break can neither slip in between a look at the flag and a wait nor be
// lost between reading the flag and clearing it.

namespace {

volatile sig_atomic_t g_break = 0;
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kQuietSignals[] = {SIGPIPE, SIGXFSZ};
// Signals that end the process: the terminal gets its mode back first.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL, SIGTRAP,
                                 SIGSYS,  SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};
sigset_t g_changed;    // dispositions we changed: the child gets the default back
sigset_t g_orig_mask;  // the mask we started with: the child gets it back
sigset_t g_caught;     // the break signals we catch, blocked outside the waits
sigset_t g_wait_mask;  // the mask inside a wait: the caught ones let through
bool g_ignored_at_start[NSIG];
struct sigaction g_fatal_before[NSIG];  // what was there before (a sanitizer's, say)

void restore_found_mode();  // the terminal section's

void on_break(int sig) {
  if (g_break == 0) g_break = sig;
}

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

}  // namespace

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

// ---- processes -----------------------------------------------------------------

namespace {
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
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), environ);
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

std::string get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- streams and terminal --------------------------------------------------------

bool is_terminal(Fd fd) {
  return ::isatty(fd) == 1;
}

bool same_file(Fd a, Fd b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

void show(Fd fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // screen output that cannot be written is dropped
    }
  }
}

void cursor_on(Fd fd) {
  show(fd, "\x1b[?25h");
}

int terminal_width(Fd fd) {
  struct winsize ws;
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void sleep_ms(int ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {

constexpr int kKeyWaitMs = 50;
constexpr int kCursorWaitMs = 100;

struct Saved {
  Fd fd = kNoFd;
  struct termios mode;
  struct termios found;
  bool in_mode = false;
};
Saved g_saved;  // one keyboard per process; restored at exit too

// Also called from a fatal signal's handler: tcsetattr is safe there.
void restore_found_mode() {
  if (g_saved.in_mode) ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.found);
}

void restore_at_exit() {
  restore_found_mode();
}

// Waits until `fd` has something to read (or its end), with the break
// signals let through; false when a break came before or during the wait.
bool wait_readable(Fd fd) {
  if (g_break) return false;
  for (;;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r = ::ppoll(&p, 1, nullptr, &g_wait_mask);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) {
      if (g_break) return false;
      continue;
    }
    return true;  // cannot be waited on: the read tells
  }
}

bool foreground(Fd fd) {
  pid_t fg = ::tcgetpgrp(fd);
  return fg >= 0 && fg == ::getpgrp();
}

long now_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Reads what the terminal holds; with a timeout, waits that long for a byte.
bool pull_bytes(Keyboard& kb, int timeout_ms) {
  struct pollfd p {
    kb.fd, POLLIN, 0
  };
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0 || !(p.revents & POLLIN)) return false;
  char buf[256];
  ssize_t n = ::read(kb.fd, buf, sizeof buf);
  if (n <= 0) return false;
  kb.held.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Length of the first key in `s`, or 0 when it is not complete yet.
std::size_t key_length(const std::string& s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) == 0x1B) {
    if (s.size() < 2) return 0;
    if (b(1) == '[') {
      for (std::size_t i = 2; i < s.size(); ++i) {
        if (b(i) >= 0x40 && b(i) <= 0x7E) return i + 1;
        if (b(i) < 0x20 || b(i) > 0x3F) return i;  // broken sequence ends here
      }
      return 0;
    }
    if (b(1) == 'O') return s.size() >= 3 ? 3 : 0;
    return 1;  // a lone Esc
  }
  std::size_t want = 1;
  if (b(0) >= 0xC2 && b(0) <= 0xDF) want = 2;
  if (b(0) >= 0xE0 && b(0) <= 0xEF) want = 3;
  if (b(0) >= 0xF0 && b(0) <= 0xF4) want = 4;
  for (std::size_t i = 1; i < want; ++i) {
    if (i >= s.size()) return 0;
    if ((b(i) & 0xC0) != 0x80) return i;
  }
  return want;
}

void apply_mode(Fd fd, const struct termios& t) {
  ::tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

void keyboard_attach(Keyboard& kb, Fd fd, KeyMode mode) {
  kb.fd = fd;
  kb.active = false;
  if (fd == kNoFd || !is_terminal(fd) || !foreground(fd)) return;
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return;
  g_saved.fd = fd;
  g_saved.found = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  if (mode.signal_keys == SignalKeys::kRaiseSignals) {
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  if (mode.flow_keys == FlowKeys::kAreKeys) t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  g_saved.mode = t;
  static bool registered = false;
  if (!registered) {
    std::atexit(restore_at_exit);
    registered = true;
  }
  apply_mode(fd, t);
  g_saved.in_mode = true;
  kb.active = true;
}

void keyboard_open_tty(Keyboard& kb, KeyMode mode) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    kb.fd = kNoFd;
    return;
  }
  kb.owned = true;
  keyboard_attach(kb, fd, mode);
  kb.fd = fd;
  kb.screen = fd;
}

void keyboard_suspend(Keyboard& kb) {
  if (kb.active && g_saved.in_mode) {
    apply_mode(kb.fd, g_saved.found);
    g_saved.in_mode = false;
  }
}

void keyboard_resume(Keyboard& kb) {
  if (kb.active && !g_saved.in_mode) {
    apply_mode(kb.fd, g_saved.mode);
    g_saved.in_mode = true;
  }
}

void keyboard_release(Keyboard& kb) {
  keyboard_suspend(kb);
  kb.active = false;
  if (kb.owned && kb.fd != kNoFd) ::close(kb.fd);
  kb.owned = false;
  kb.fd = kNoFd;
  kb.screen = kNoFd;
}

bool key_waiting(Keyboard& kb) {
  if (!kb.active) return false;
  if (!kb.held.empty()) return true;
  struct pollfd p {
    kb.fd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

std::string key_take(Keyboard& kb) {
  if (!kb.active) return "";
  while (pull_bytes(kb, 0)) {
  }
  if (kb.held.empty()) return "";
  std::size_t len = key_length(kb.held);
  long deadline = now_ms() + kKeyWaitMs;
  while (len == 0) {
    long left = deadline - now_ms();
    if (left <= 0 || !pull_bytes(kb, static_cast<int>(left))) break;
    len = key_length(kb.held);
  }
  if (len == 0) len = kb.held.size();  // what arrived in time is the key
  std::string key = kb.held.substr(0, len);
  kb.held.erase(0, len);
  return key;
}

void key_flush(Keyboard& kb) {
  kb.held.clear();
  if (kb.active) ::tcflush(kb.fd, TCIFLUSH);
}

void key_wait(Keyboard& kb) {
  if (!kb.active) return;
  struct termios t = g_saved.mode;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  apply_mode(kb.fd, t);
  if (wait_readable(kb.fd)) {
    char c;
    ssize_t ignored = ::read(kb.fd, &c, 1);  // a key, the end of input or EIO
    (void)ignored;
  }
  apply_mode(kb.fd, g_saved.mode);
}

int cursor_column(Keyboard& kb, Fd out) {
  if (!kb.active) return -1;
  show(out, "\x1b[6n");
  long deadline = now_ms() + kCursorWaitMs;
  for (;;) {
    std::size_t esc = kb.held.find("\x1b[");
    while (esc != std::string::npos) {
      std::size_t i = esc + 2, semi = std::string::npos;
      while (i < kb.held.size() && (std::isdigit(static_cast<unsigned char>(kb.held[i])) ||
                                    (kb.held[i] == ';' && semi == std::string::npos))) {
        if (kb.held[i] == ';') semi = i;
        ++i;
      }
      if (i < kb.held.size() && kb.held[i] == 'R' && semi != std::string::npos && semi > esc + 2 &&
          i > semi + 1) {
        int col = std::atoi(kb.held.substr(semi + 1, i - semi - 1).c_str());
        kb.held.erase(esc, i + 1 - esc);
        return col > 0 ? col - 1 : 0;
      }
      esc = kb.held.find("\x1b[", esc + 1);
    }
    long left = deadline - now_ms();
    if (left <= 0 || !pull_bytes(kb, static_cast<int>(left))) return -1;
  }
}

int read_stream_byte(Fd fd, unsigned char& byte) {
  for (;;) {
    if (!wait_readable(fd)) return -1;
    ssize_t r = ::read(fd, &byte, 1);
    if (r == 1) return 1;
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;  // the end of input, or input that cannot be read any more
  }
}

void ensure_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// ---- what the fault seam needs ----------------------------------------------

void seam::append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void seam::kill_self() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace plat
