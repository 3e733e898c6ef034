// The program's arguments in UTF-8, as the rest of the code reads them. On
// Windows main() gets them in the ANSI code page, which loses every character
// that page lacks; the wide command line, split by the C runtime's own rules,
// keeps them. Elsewhere they are taken as they come.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include "common/utf16.h"

// The C runtime's splitter of the wide command line (msvcrt.dll), the one
// that makes argv for wmain().
struct Utf8ArgsStartupInfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                              Utf8ArgsStartupInfo* info);
#endif

namespace cli {

class Utf8Args {
 public:
  Utf8Args(int argc, char** argv) {
#ifdef _WIN32
    int wargc = 0;
    wchar_t** wargv = nullptr;
    wchar_t** wenv = nullptr;
    Utf8ArgsStartupInfo info{0};
    if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &info) == 0 && wargv) {
      for (int i = 0; i < wargc; ++i) words_.push_back(text::utf8_of(wargv[i]));
    } else {
      words_.assign(argv, argv + argc);
    }
#else
    words_.assign(argv, argv + argc);
#endif
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  Utf8Args(const Utf8Args&) = delete;
  Utf8Args& operator=(const Utf8Args&) = delete;

  int argc() const {
    return static_cast<int>(words_.size());
  }
  char** argv() {
    return pointers_.data();
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace cli
