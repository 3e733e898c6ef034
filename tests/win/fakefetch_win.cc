// The fake fetcher as a Windows program: the same plan ("fetch.plan") and the
// same log ("fetch.log") as the POSIX one, so one harness reads both. Each log
// line also carries the raw command line ("C" + hex), since on this system a
// program is handed a command line and its arguments are what the C runtime
// makes of it.
//
// Plan actions, blank-separated, run in order:
//   ex=HEX            write the exchange file anew with these bytes (ex= empties it)
//   rmex              delete the exchange file
//   gen=NAME:SIZE     create file NAME (hex) with SIZE pattern bytes
//   put=NAME:HEX      create file NAME (hex) with exactly these bytes
//   out=HEX           write these bytes to standard output
//   sleep=MS          pause
//   await=NAME:MS     wait until file NAME (hex) exists, at most MS milliseconds
//   exit=N            end with status N
//   attr=NAME:FLAGS   set the attributes of file NAME (hex): R, H, S (read-only,
//                     hidden, system), none for a normal file
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "tests/fakefetch_plan.h"

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int len = static_cast<int>(std::wcslen(w));
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

bool write_whole(const std::string& name, const std::string& bytes, DWORD disposition) {
  HANDLE h =
      CreateFileW(wide(name).c_str(), disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put,
                   nullptr) ||
        put == 0) {
      CloseHandle(h);
      return false;
    }
    done += put;
  }
  return CloseHandle(h) != 0;
}

// The fetcher's file and process operations on this system.
struct Windows {
  static constexpr const char* kOwnVerb = "attr";

  bool read(const std::string& name, std::string& out) {
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    out.clear();
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return true;
  }
  bool write(const std::string& name, const std::string& bytes) {
    return write_whole(name, bytes, CREATE_ALWAYS);
  }
  void append(const std::string& name, const std::string& bytes) {
    write_whole(name, bytes, OPEN_ALWAYS);
  }
  bool remove(const std::string& name) { return DeleteFileW(wide(name).c_str()) != 0; }
  bool exists(const std::string& name) {
    return GetFileAttributesW(wide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  bool out(const std::string& bytes) {
    DWORD put = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &put, nullptr) != 0;
  }
  void sleep(int ms) { Sleep(static_cast<DWORD>(ms)); }
  // attr=NAME:FLAGS
  bool own(const fake::Action& a, int&) {
    std::string name, flags;
    if (a.verb != kOwnVerb || !fake::name_and_rest(a.arg, name, flags)) return false;
    DWORD attrs = 0;
    for (char c : flags) {
      if (c == 'R') attrs |= FILE_ATTRIBUTE_READONLY;
      if (c == 'H') attrs |= FILE_ATTRIBUTE_HIDDEN;
      if (c == 'S') attrs |= FILE_ATTRIBUTE_SYSTEM;
    }
    return SetFileAttributesW(wide(name).c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL) != 0;
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  Windows sys;
  return fake::fetch(sys, args, " C" + fake::to_hex(narrow(GetCommandLineW())));
}
