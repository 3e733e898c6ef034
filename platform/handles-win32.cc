// Windows handles and text: the small descriptor numbers the layer hands
// out, and names and texts as UTF-8 on this side and UTF-16 towards the
// system (file contents stay bytes).

#include <cstring>

#include "platform/long_path.h"
#include "platform/win32-internal.h"

namespace plat::internal {

// ---- text conversion ---------------------------------------------------------------

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring file_name(const std::string& s) {
  return text::long_form(wide(s));
}

std::string narrow(const wchar_t* w, int len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string narrow(const std::wstring& w) {
  return narrow(w.data(), static_cast<int>(w.size()));
}

// ---- descriptors -------------------------------------------------------------------
//
// The layer hands out small numbers, as POSIX does: 0, 1 and 2 are the
// standard handles of the moment, every other number is a slot of our own.

constexpr Fd kFirstSlot = 3;
Slot g_slots[64];
constexpr Fd kSlotCount = sizeof g_slots / sizeof g_slots[0];

Slot* slot_of(Fd fd) {
  if (fd < kFirstSlot || fd >= kFirstSlot + kSlotCount) return nullptr;
  Slot* s = &g_slots[fd - kFirstSlot];
  return s->h ? s : nullptr;
}

HANDLE handle_of(Fd fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      break;
  }
  Slot* s = slot_of(fd);
  return s ? s->h : INVALID_HANDLE_VALUE;
}

// Takes ownership of `h`; kNoFd (and `h` closed) when no slot is free.
Fd add_slot(HANDLE h, Writes writes) {
  for (Fd i = 0; i < kSlotCount; ++i) {
    if (!g_slots[i].h) {
      g_slots[i].h = h;
      g_slots[i].append = writes == Writes::kAtEnd;
      return kFirstSlot + i;
    }
  }
  ::CloseHandle(h);
  return kNoFd;
}

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return usable(h) && ::GetConsoleMode(h, &mode) != 0;
}

int last_error() {
  return static_cast<int>(::GetLastError());
}

}  // namespace plat::internal
