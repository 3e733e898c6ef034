// The multi-server driver as the black-box tests run it (the fake fetcher
// reached by a relative path: the driver executes it directly, no PATH
// search), and the report form it prints on a failure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/pattern.h"

namespace t2 {

// The fetcher as the driver is told about it, relative to work/.
inline const char kFetch[] = "../bin/fetch";

inline std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The number of the run-time error report that ends `out`, or -1 when `out`
// does not end with one in the exact form.
inline int report_number(const std::string& out) {
  static const std::string head = "Runtime error ";
  // "Runtime error NNN at XXXX:XXXX.\n": 3 digits, 9 location characters.
  const std::size_t len = head.size() + 3 + 4 + 9 + 2;
  if (out.size() < len) return -1;
  const std::string r = out.substr(out.size() - len);
  std::size_t p = head.size();
  if (r.compare(0, p, head) != 0) return -1;
  for (std::size_t i = p; i < p + 3; ++i)
    if (r[i] < '0' || r[i] > '9') return -1;
  if (r.compare(p + 3, 4, " at ") != 0 || !th::is_location(r, p + 7)) return -1;
  if (r.compare(p + 16, 2, ".\n") != 0) return -1;
  return std::stoi(r.substr(p, 3));
}

// Exactly one report and nothing else.
inline bool is_only_report(const std::string& out, int number) {
  char head[32];
  std::snprintf(head, sizeof head, "Runtime error %03d at ", number);
  return out.rfind(head, 0) == 0 && report_number(out) == number &&
         out.find('\n') == out.size() - 1;
}

inline const th::Program kTolvera2{
    .path = TOLVERA2_PATH,
    .faulty = TOLVERA2_FAULTY_PATH,
    .fetcher = {.places = {"bin/fetch"}},  // bin/ is on PATH: a search would find it
    .args = {kFetch},
    .stdin_mode = th::StdinMode::kDevNull,
};

class Tolvera2 : public ::testing::Test, public th::Work {
 protected:
  Tolvera2() : th::Work(kTolvera2) {}
};

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace t2
