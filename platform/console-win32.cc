// Windows standard streams and console: screen output, the key mode, keys,
// and reads of a redirected standard input.

#include <cstdlib>
#include <cstring>

#include "platform/win32-internal.h"

namespace plat {

using namespace internal;

// ---- streams and console ---------------------------------------------------------

bool is_terminal(Fd fd) {
  return is_console(handle_of(fd));
}

bool same_file(Fd a, Fd b) {
  HANDLE ha = handle_of(a), hb = handle_of(b);
  // A console's input and output are two sides of one terminal.
  if (is_console(ha) && is_console(hb)) return true;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!::GetFileInformationByHandle(ha, &ia) || !::GetFileInformationByHandle(hb, &ib))
    return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// A line end on the screen is CR LF; a console takes UTF-16, anything else
// the UTF-8 bytes.
void show(Fd fd, const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  HANDLE h = handle_of(fd);
  if (!usable(h)) return;
  if (is_console(h)) {
    const std::wstring w = wide(out);
    std::size_t done = 0;
    while (done < w.size()) {
      DWORD put = 0;
      if (!::WriteConsoleW(h, w.data() + done, static_cast<DWORD>(w.size() - done), &put,
                           nullptr) ||
          put == 0)
        return;  // screen output that cannot be written is dropped
      done += put;
    }
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    DWORD put = 0;
    if (!::WriteFile(h, out.data() + done, static_cast<DWORD>(out.size() - done), &put, nullptr) ||
        put == 0)
      return;
    done += put;
  }
}

int terminal_width(Fd fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return 0;
  return info.dwSize.X > 0 ? info.dwSize.X : 0;
}

void cursor_on(Fd fd) {
  HANDLE h = handle_of(fd);
  CONSOLE_CURSOR_INFO info;
  if (!::GetConsoleCursorInfo(h, &info)) return;
  info.bVisible = TRUE;
  ::SetConsoleCursorInfo(h, &info);
}

void sleep_ms(int ms) {
  ::Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
}

namespace {

constexpr DWORD kPollSliceMs = 100;
constexpr DWORD kPipePollMs = 10;

struct Saved {
  HANDLE h = nullptr;
  DWORD found = 0;
  DWORD mode = 0;
  bool in_mode = false;
};
Saved g_saved;  // one keyboard per process; restored at exit too

}  // namespace

void internal::restore_found_mode() {
  if (g_saved.in_mode) ::SetConsoleMode(g_saved.h, g_saved.found);
}

namespace {

void restore_at_exit() {
  restore_found_mode();
}

bool is_modifier(WORD vk) {
  switch (vk) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

bool is_key(const INPUT_RECORD& rec) {
  return rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
         !is_modifier(rec.Event.KeyEvent.wVirtualKeyCode);
}

// Esc is 27 even where the console leaves its character 0; a key without a
// character is an extended key: 0 and its scan code.
std::string key_text(const KEY_EVENT_RECORD& k) {
  if (k.wVirtualKeyCode == VK_ESCAPE) return "\x1b";
  if (k.uChar.UnicodeChar != 0) return narrow(&k.uChar.UnicodeChar, 1);
  return std::string(1, '\0') + static_cast<char>(k.wVirtualScanCode & 0xFF);
}

HANDLE keyboard_handle(const Keyboard& kb) {
  return kb.active ? handle_of(kb.fd) : INVALID_HANDLE_VALUE;
}

enum class KeyEvent {
  kLeft,   // looked at, left in the buffer
  kTaken,  // taken out of the buffer
};

// True when a key event waits; the events that are no key (releases,
// modifiers, mouse, focus) are dropped on the way.
bool next_key(HANDLE h, KeyEvent event, std::string* key) {
  // Some consoles only look for input while somebody waits on the handle.
  ::WaitForSingleObject(h, 0);
  for (;;) {
    INPUT_RECORD rec;
    DWORD n = 0;
    if (!::PeekConsoleInputW(h, &rec, 1, &n) || n == 0) return false;
    if (is_key(rec)) {
      if (event == KeyEvent::kTaken) {
        ::ReadConsoleInputW(h, &rec, 1, &n);
        if (key) *key = key_text(rec.Event.KeyEvent);
      }
      return true;
    }
    ::ReadConsoleInputW(h, &rec, 1, &n);
  }
}

}  // namespace

void keyboard_attach(Keyboard& kb, Fd fd, KeyMode mode) {
  kb.fd = fd;
  kb.active = false;
  HANDLE h = handle_of(fd);
  DWORD found = 0;
  if (fd == kNoFd || !usable(h) || !::GetConsoleMode(h, &found)) return;
  DWORD m = found & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  // Ctrl-C then arrives as a key, not as an interrupt.
  if (mode.signal_keys == SignalKeys::kAreKeys) m &= ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT);
  g_saved.h = h;
  g_saved.found = found;
  g_saved.mode = m;
  static bool registered = false;
  if (!registered) {
    std::atexit(restore_at_exit);
    registered = true;
  }
  ::SetConsoleMode(h, m);
  g_saved.in_mode = true;
  kb.active = true;
}

void keyboard_open_tty(Keyboard& kb, KeyMode mode) {
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    kb.fd = kNoFd;
    return;
  }
  Fd fd = add_slot(in, Writes::kAtPosition);
  if (fd == kNoFd) return;
  kb.owned = true;
  keyboard_attach(kb, fd, mode);
  kb.fd = fd;
  HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) kb.screen = add_slot(out, Writes::kAtPosition);
}

void keyboard_suspend(Keyboard& kb) {
  if (kb.active && g_saved.in_mode) {
    ::SetConsoleMode(g_saved.h, g_saved.found);
    g_saved.in_mode = false;
  }
}

void keyboard_resume(Keyboard& kb) {
  if (kb.active && !g_saved.in_mode) {
    ::SetConsoleMode(g_saved.h, g_saved.mode);
    g_saved.in_mode = true;
  }
}

void keyboard_release(Keyboard& kb) {
  keyboard_suspend(kb);
  kb.active = false;
  if (kb.owned) {
    if (kb.screen != kNoFd) close_file(kb.screen);
    if (kb.fd != kNoFd) close_file(kb.fd);
  }
  kb.owned = false;
  kb.fd = kNoFd;
  kb.screen = kNoFd;
}

bool key_waiting(Keyboard& kb) {
  HANDLE h = keyboard_handle(kb);
  return usable(h) && next_key(h, KeyEvent::kLeft, nullptr);
}

std::string key_take(Keyboard& kb) {
  HANDLE h = keyboard_handle(kb);
  std::string key;
  if (usable(h)) next_key(h, KeyEvent::kTaken, &key);
  return key;
}

void key_flush(Keyboard& kb) {
  kb.held.clear();
  HANDLE h = keyboard_handle(kb);
  if (usable(h)) ::FlushConsoleInputBuffer(h);
}

void key_wait(Keyboard& kb) {
  HANDLE h = keyboard_handle(kb);
  if (!usable(h)) return;
  while (!break_pending()) {
    if (::WaitForSingleObject(h, kPollSliceMs) == WAIT_FAILED) return;
    std::string key;
    if (next_key(h, KeyEvent::kTaken, &key)) return;
  }
}

int cursor_column(Keyboard& kb, Fd out) {
  if (!kb.active) return -1;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(handle_of(out), &info)) return -1;
  return info.dwCursorPosition.X;
}

// A read of a pipe would not return for a break, so a pipe is looked at
// until a byte is there, it is closed, or a break comes.
int read_stream_byte(Fd fd, unsigned char& byte, BreakLook look) {
  if (look == BreakLook::kFirst && break_pending()) return -1;
  HANDLE h = handle_of(fd);
  if (::GetFileType(h) == FILE_TYPE_PIPE) {
    for (;;) {
      if (break_pending()) return -1;
      DWORD avail = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        if (last_error() == ERROR_BROKEN_PIPE) return 0;
        break;  // a pipe that cannot be looked into is simply read
      }
      if (avail > 0) break;
      ::Sleep(kPipePollMs);
    }
  }
  std::size_t got = 0;
  read_handle(h, &byte, 1, got);
  if (got == 1) return 1;
  if (break_pending()) return -1;
  return 0;  // the end of input, or input that cannot be read any more
}

void ensure_std_streams() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which) {
    if (usable(::GetStdHandle(w))) continue;
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(w, nul);
  }
}

}  // namespace plat
