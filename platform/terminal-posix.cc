// POSIX standard streams and terminal: screen output, the key mode, keys,
// the cursor column, and reads of a redirected standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix-internal.h"

namespace plat {

using namespace internal;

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

}  // namespace

// Also called from a fatal signal's handler: tcsetattr is safe there.
void internal::restore_found_mode() {
  if (g_saved.in_mode) ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.found);
}

namespace {

void restore_at_exit() {
  restore_found_mode();
}

// A plain file is always readable, so a poll of it returns at once; what
// the descriptor is is asked once, not at every wait.
bool is_plain_file(Fd fd) {
  static Fd known = kNoFd;
  static bool plain = false;
  if (fd != known) {
    struct stat st;
    plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    known = fd;
  }
  return plain;
}

// Waits until `fd` has something to read (or its end), with the break
// signals let through; false when a break came before or during the wait.
bool wait_readable(Fd fd, BreakLook look) {
  // A poll that finds input ready returns without delivering a break that
  // is pending, so that one is looked for first unless the caller does.
  if (look == BreakLook::kFirst) {
    collect_breaks();
    if (g_break) return false;
  }
  if (is_plain_file(fd)) return true;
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
  if (wait_readable(kb.fd, BreakLook::kFirst)) {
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

int read_stream_byte(Fd fd, unsigned char& byte, BreakLook look) {
  for (;;) {
    if (!wait_readable(fd, look)) return -1;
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

}  // namespace plat
