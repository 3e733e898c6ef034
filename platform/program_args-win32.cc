// Windows program arguments: the wide command line as the C runtime splits
// it for wmain(), in UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/program_args.h"

// The C runtime's splitter of the wide command line (msvcrt.dll), the one
// that makes argv for wmain().
struct ProgramArgsStartupInfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                              ProgramArgsStartupInfo* info);

namespace plat {

namespace {

// `w` ends with its NUL.
std::string utf8_of(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

}  // namespace

std::vector<std::string> program_args(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  ProgramArgsStartupInfo info{0};
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &info) != 0 || !wargv)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> words;
  for (int i = 0; i < wargc; ++i) words.push_back(utf8_of(wargv[i]));
  return words;
}

bool asks_for_help_natively(const std::string& arg) {
  return arg == "/?";
}

}  // namespace plat
