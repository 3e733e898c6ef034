// Runs a program with a changed environment, for tests that need a variable
// Wine would otherwise set from its own registry (COMSPEC):
//
//   envrun NAME=VALUE... [-NAME...] -- PROGRAM [ARG...]
//
// "-NAME" removes a variable. The program gets this process's standard
// handles; its exit status becomes ours (255 when it cannot be started).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// One argument quoted for the C runtime's parser.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    std::wstring a = argv[i];
    if (a[0] == L'-') {
      SetEnvironmentVariableW(a.c_str() + 1, nullptr);
      continue;
    }
    std::size_t eq = a.find(L'=');
    if (eq == std::wstring::npos) return 254;
    SetEnvironmentVariableW(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str());
  }
  if (++i >= argc) return 254;
  std::wstring line;
  for (int k = i; k < argc; ++k) line += (k > i ? L" " : L"") + quoted(argv[k]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (DWORD h : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    SetHandleInformation(GetStdHandle(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    // Not the program's own status: the test must be able to tell.
    fwprintf(stderr, L"envrun: cannot start %ls: error %lu\n", argv[i], GetLastError());
    return 253;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
