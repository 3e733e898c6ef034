// What the Windows files of the operating-system layer share among
// themselves; nothing outside platform/ includes this.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace plat::internal {

// ---- handles-win32.cc -------------------------------------------------------------

std::wstring wide(const std::string& s);
// A file's name as the file calls take it: past MAX_PATH in the \\?\ form.
std::wstring file_name(const std::string& s);
std::string narrow(const wchar_t* w, int len);
std::string narrow(const std::wstring& w);

struct Slot {
  HANDLE h = nullptr;
  bool append = false;  // every write goes to the end
};

Slot* slot_of(Fd fd);
HANDLE handle_of(Fd fd);
enum class Writes {
  kAtPosition,  // at the file position, as it is moved
  kAtEnd,       // every write at the end
};
// Takes ownership of `h`; kNoFd (and `h` closed) when no slot is free.
Fd add_slot(HANDLE h, Writes writes);
bool usable(HANDLE h);
bool is_console(HANDLE h);
int last_error();

// ---- files-win32.cc -----------------------------------------------------------------

// Reads at most n bytes; the far end of a pipe gone is the end of the input.
int read_handle(HANDLE h, void* buf, std::size_t n, std::size_t& got);

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- signals-win32.cc ---------------------------------------------------------------

extern volatile LONG g_shielded;  // the command interpreter runs

// ---- console-win32.cc ---------------------------------------------------------------

// Gives the console the mode it was found in, if the driver changed it.
void restore_found_mode();

}  // namespace plat::internal
