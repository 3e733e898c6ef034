// Windows processes: the fetcher started with CreateProcessW and waited for.

#include <cstring>

#include "platform/win32-internal.h"

namespace plat {

using namespace internal;

// ---- processes -----------------------------------------------------------------

namespace {

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

int start_and_wait(const std::string& program, std::wstring command_line, Ended& ended) {
  ended = Ended::kFailure;
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  command_line.push_back(L'\0');
  if (!::CreateProcessW(wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &si, &pi))
    return last_error();
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  if (::GetExitCodeProcess(pi.hProcess, &code))
    ended = code == 0               ? Ended::kSuccess
            : code == kControlCExit ? Ended::kInterrupted
                                    : Ended::kFailure;
  ::CloseHandle(pi.hProcess);
  return 0;
}

// What cmd.exe takes after "/C".
constexpr std::size_t kMaxInterpreterCommand = 8191;

std::wstring quoted_command(const std::string& program, const std::vector<std::string>& words) {
  std::wstring line = wide(program);
  for (const std::string& w : words) {
    // Backslashes before the closing quote are doubled, or the program's
    // argument parser would take the quote as part of the word.
    std::wstring q = wide(w);
    std::size_t trailing = 0;
    while (trailing < q.size() && q[q.size() - 1 - trailing] == L'\\') ++trailing;
    line += L" \"" + q + std::wstring(trailing, L'\\') + L"\"";
  }
  return line;
}

}  // namespace

std::string default_interpreter() {
  return "\\COMMAND.COM";
}

std::string interpreter_variable() {
  return "%COMSPEC%";
}

// The interpreter expands % and ends a quoted word at " even inside quotes.
bool command_word_passable(const std::string& word) {
  return word.find_first_of("\"%") == std::string::npos;
}

bool command_fits(const std::string& program, const std::vector<std::string>& words) {
  return quoted_command(program, words).size() <= kMaxInterpreterCommand;
}

int run_command(const std::string& interpreter, const std::string& program,
                const std::vector<std::string>& words, Ended& ended) {
  std::wstring line = L"\"" + wide(interpreter) + L"\" /C " + quoted_command(program, words);
  ::InterlockedExchange(&g_shielded, 1);
  int err = start_and_wait(interpreter, line, ended);
  ::InterlockedExchange(&g_shielded, 0);
  return err;
}

// The tail goes over as it is; a NUL ends its word, as it would have ended
// the string of an argument.
int run_with_tail(const std::string& path, const std::string& tail, Ended& ended) {
  std::string passed;
  bool dropping = false;
  for (char c : tail) {
    if (c == ' ' || c == '\t') dropping = false;
    if (c == '\0') dropping = true;
    if (!dropping) passed.push_back(c);
  }
  return start_and_wait(path, L"\"" + wide(path) + L"\" " + wide(passed), ended);
}

// A started program gets the driver's own environment.
void set_child_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

std::string get_env(const char* name) {
  const std::wstring w = wide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

}  // namespace plat
