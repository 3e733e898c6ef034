// Windows takes a name past MAX_PATH only in the \\?\ form, which it passes
// on without parsing it: the separators, the . and .. steps and doubled
// separators are resolved here first, as the system would have. Pure
// string work, so that both sides can run it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace text {

// MAX_PATH: 260 characters with the terminating NUL.
inline constexpr std::size_t kMaxPath = 260;

// `name` in the \\?\ form when it is an absolute name (drive or UNC) of
// MAX_PATH characters or more; any other name as it is.
inline std::wstring long_form(const std::wstring& name) {
  if (name.size() < kMaxPath) return name;
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const auto letter = [](wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  };
  std::wstring root;
  std::size_t at = 0;
  std::size_t fixed = 0;  // leading steps that .. does not climb above
  if (letter(name[0]) && name[1] == L':' && separator(name[2])) {
    root = L"\\\\?\\" + name.substr(0, 2);
    at = 3;
  } else if (separator(name[0]) && separator(name[1])) {
    // \\?\ and \\.\ are already past the parser.
    if ((name[2] == L'?' || name[2] == L'.') && separator(name[3])) return name;
    root = L"\\\\?\\UNC";
    at = 2;
    fixed = 2;  // the server and the share
  } else {
    return name;
  }
  std::vector<std::wstring> steps;
  while (at <= name.size()) {
    std::size_t end = at;
    while (end < name.size() && !separator(name[end])) ++end;
    const std::wstring step = name.substr(at, end - at);
    if (step == L"..") {
      if (steps.size() > fixed) steps.pop_back();
    } else if (!step.empty() && step != L".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  std::wstring out = root;
  for (const std::wstring& step : steps) out += L"\\" + step;
  return out;
}

}  // namespace text
