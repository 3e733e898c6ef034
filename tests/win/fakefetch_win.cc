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
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakefetch_plan.h"

namespace {

using fake::Action;
using fake::name_and_rest;

constexpr wchar_t kPlan[] = L"fetch.plan";
constexpr wchar_t kLog[] = L"fetch.log";
constexpr wchar_t kExchange[] = L"group.id";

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

bool slurp(const wchar_t* name, std::string& out) {
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out.clear();
  char buf[8192];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return true;
}

bool write_whole(const std::wstring& name, const std::string& bytes, DWORD disposition) {
  HANDLE h =
      CreateFileW(name.c_str(), disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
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

bool run(const Action& a, int& status) {
  std::string name, rest, bytes;
  if (a.verb == "ex") {
    return fake::from_hex(a.arg, bytes) && write_whole(kExchange, bytes, CREATE_ALWAYS);
  }
  if (a.verb == "rmex") return DeleteFileW(kExchange) != 0;
  if (a.verb == "gen") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    return write_whole(wide(name), fake::pattern_bytes(name, std::stoull(rest)), CREATE_ALWAYS);
  }
  if (a.verb == "put") {
    return name_and_rest(a.arg, name, rest) && fake::from_hex(rest, bytes) &&
           write_whole(wide(name), bytes, CREATE_ALWAYS);
  }
  if (a.verb == "out") {
    if (!fake::from_hex(a.arg, bytes)) return false;
    DWORD put = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &put, nullptr) != 0;
  }
  if (a.verb == "sleep") {
    Sleep(static_cast<DWORD>(std::stoi(a.arg)));
    return true;
  }
  if (a.verb == "await") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(std::stoi(rest));
    while (GetFileAttributesW(wide(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (GetTickCount64() > until) return false;
      Sleep(5);
    }
    return true;
  }
  if (a.verb == "attr") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    DWORD attrs = 0;
    for (char c : rest) {
      if (c == 'R') attrs |= FILE_ATTRIBUTE_READONLY;
      if (c == 'H') attrs |= FILE_ATTRIBUTE_HIDDEN;
      if (c == 'S') attrs |= FILE_ATTRIBUTE_SYSTEM;
    }
    return SetFileAttributesW(wide(name).c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL) != 0;
  }
  if (a.verb == "exit") {
    status = std::stoi(a.arg);
    return true;
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string log;
  slurp(kLog, log);
  const std::size_t call = fake::call_number(log);
  std::string plan;
  const std::string line = slurp(kPlan, plan) ? fake::plan_line(plan, call) : "";
  std::vector<Action> actions;
  const bool plan_ok = fake::parse_plan_line(
      line, {"ex", "rmex", "gen", "put", "out", "sleep", "await", "exit", "attr"}, actions);

  std::string rec = std::to_string(call);
  for (int i = 0; i < argc; ++i) rec += (i == 0 ? " Z" : " A") + fake::to_hex(narrow(argv[i]));
  rec += " C" + fake::to_hex(narrow(GetCommandLineW()));
  std::string ex;
  rec += slurp(kExchange, ex) ? " G" + fake::to_hex(ex) : std::string(" G-");
  if (!plan_ok) rec += " BADPLAN";

  int status = 0;
  if (plan_ok) rec += fake::run_actions(actions, run, status);
  rec += '\n';
  write_whole(kLog, rec, OPEN_ALWAYS);
  return status;
}
