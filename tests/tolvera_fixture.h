// A working directory with the fake fetcher on PATH as the fixed driver
// expects it, and the report form the driver prints on a failure.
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

// "XXXX:XXXX" in upper-case hexadecimal digits at `at`.
inline bool is_location(const std::string& s, std::size_t at) {
  if (s.size() < at + 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = s[at + i];
    bool ok = i == 4 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Where the report that ends `out` begins (its leading line end), or npos.
// With a message, the report must carry exactly that message.
inline std::size_t report_start(const std::string& out, const std::string& message = "") {
  const std::string middle = kReportMiddle;
  const std::size_t tail = middle.size() + 9 + 1;
  if (out.size() < tail + 2 || out.back() != '\n') return std::string::npos;
  std::size_t mid = out.size() - tail;
  if (out.compare(mid, middle.size(), middle) != 0 || !is_location(out, mid + middle.size())) {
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

class Tolvera : public ::testing::Test {
 protected:
  th::TempDir dir;

  Tolvera() { th::install_fetcher(dir.bin(), "artpull.exe"); }

  th::RunSpec spec(std::vector<std::string> args, const char* program = TOLVERA_PATH) const {
    th::RunSpec s;
    s.program = program;
    s.args = std::move(args);
    s.cwd = dir.work();
    s.path_dir = dir.bin();
    s.stdin_bytes = quiet_keys();
    s.timeout_ms = 8000;
    return s;
  }

  th::RunResult run(std::vector<std::string> args) const { return th::run(spec(std::move(args))); }

  void put(const std::string& name, const std::string& bytes, unsigned mode = 0644) const {
    th::write_file(dir.w(name), bytes, mode);
  }
  std::optional<std::string> get(const std::string& name) const {
    return th::read_file(dir.w(name));
  }
  bool has(const std::string& name) const { return th::exists(dir.w(name)); }
  void plan(const std::vector<th::Call>& calls) const { put(th::kPlanFile, th::plan_text(calls)); }
  std::vector<th::FetchRecord> calls() const { return th::read_fetch_log(dir.work()); }
  std::vector<std::string> names() const { return th::list_dir(dir.work()); }
};

inline std::vector<std::string> args_of(const th::FetchRecord& r) {
  return r.args;
}

}  // namespace tv
