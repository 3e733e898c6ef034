// The fixed driver as the black-box tests run it (its fetcher on PATH under
// the name it calls), and the report form it prints on a failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/pattern.h"
#include "tests/tolvera_messages.h"

namespace tv {

inline const char kPrompt[] = "Beliebige Taste zum Fortsetzen drücken";

inline const char kReportMiddle[] = " in Modul TOLVERA  an Adresse ";

// Where the report that ends `out` begins (its leading line end), or npos.
// With a message, the report must carry exactly that message.
inline std::size_t report_start(const std::string& out, const std::string& message = "") {
  const std::string middle = kReportMiddle;
  const std::size_t tail = middle.size() + 9 + 1;
  if (out.size() < tail + 2 || out.back() != '\n') return std::string::npos;
  std::size_t mid = out.size() - tail;
  if (out.compare(mid, middle.size(), middle) != 0 || !th::is_location(out, mid + middle.size())) {
    return std::string::npos;
  }
  std::size_t nl = out.rfind('\n', mid);
  if (nl == std::string::npos || nl + 1 == mid) return std::string::npos;
  if (!message.empty() && out.compare(nl + 1, mid - nl - 1, message) != 0) {
    return std::string::npos;
  }
  return nl;
}

// Standard output that is exactly `before` followed by the report.
inline bool is_report(const std::string& out, const std::string& message,
                      const std::string& before = "") {
  return report_start(out, message) == before.size() && out.compare(0, before.size(), before) == 0;
}

inline bool ends_with_report(const std::string& out, const std::string& message = "") {
  return report_start(out, message) != std::string::npos;
}

// The error number of the report that ends `out`; -1 when there is none.
inline int report_number(const std::string& out) {
  const std::size_t start = report_start(out);
  if (start == std::string::npos) return -1;
  const std::size_t mid = out.find(kReportMiddle, start);
  return number_of(out.substr(start + 1, mid - start - 1));
}

inline std::string strip_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Keys for the Esc checks when standard input is redirected: plenty, none Esc.
inline std::string quiet_keys() {
  return std::string(4096, 'k');
}

inline const th::Program kTolvera{
    .path = TOLVERA_PATH,
    .faulty = TOLVERA_FAULTY_PATH,
    .fetcher = {.places = {"bin/artpull.exe"}},
    .args = {"srv"},
    .stdin_bytes = quiet_keys(),
    .timeout_ms = 8000,
};

class Tolvera : public ::testing::Test, public th::Work {
 protected:
  Tolvera() : th::Work(kTolvera) {}
};

}  // namespace tv
