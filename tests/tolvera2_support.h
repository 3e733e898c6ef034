// A working directory for the multi-server driver: the fake fetcher reached
// by a relative path (the driver executes it directly, no PATH search), and
// the report form the driver prints on a failure.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
  std::size_t p = head.size();
  if (r.compare(0, p, head) != 0) return -1;
  for (std::size_t i = p; i < p + 3; ++i)
    if (!digit(r[i])) return -1;
  if (r.compare(p + 3, 4, " at ") != 0) return -1;
  for (std::size_t i = p + 7; i < p + 16; ++i)
    if (i == p + 11 ? r[i] != ':' : !hex(r[i])) return -1;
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

struct TraceOp {
  std::string op, name;
};

inline std::vector<TraceOp> read_trace(const std::string& path) {
  std::vector<TraceOp> ops;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    ops.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
  }
  return ops;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void copy_program(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// One private working directory; a test may hold several.
struct Work {
  th::TempDir dir;

  Work() { th::install_fetcher(dir.bin(), "fetch"); }

  th::RunSpec spec(std::vector<std::string> args, const char* program = TOLVERA2_PATH) const {
    th::RunSpec s;
    s.program = program;
    s.args = std::move(args);
    s.cwd = dir.work();
    s.path_dir = dir.bin();  // so that a PATH search would find it: there must be none
    s.stdin_mode = th::StdinMode::kDevNull;
    s.timeout_ms = 10000;
    return s;
  }

  th::RunResult run(std::vector<std::string> args = {kFetch}) const {
    return th::run(spec(std::move(args)));
  }

  void put(const std::string& name, const std::string& bytes, unsigned mode = 0644) const {
    th::write_file(dir.w(name), bytes, mode);
  }
  std::optional<std::string> get(const std::string& name) const {
    return th::read_file(dir.w(name));
  }
  bool has(const std::string& name) const { return th::exists(dir.w(name)); }
  void list(const std::string& bytes) const { put("groups.id", bytes); }
  void plan(const std::vector<th::Call>& calls) const { put(th::kPlanFile, th::plan_text(calls)); }
  std::vector<th::FetchRecord> calls() const { return th::read_fetch_log(dir.work()); }
  std::vector<std::vector<std::string>> call_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) out.push_back(c.args);
    return out;
  }
  // Names in work/ that the driver would take for articles.
  std::vector<std::string> article_names() const {
    std::vector<std::string> out;
    for (const auto& n : th::list_dir(dir.work())) {
      struct stat st;
      if (n.find('.') == std::string::npos && ::lstat(dir.w(n).c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        out.push_back(n);
    }
    return out;
  }
  // The bodies of the batch, sorted, for comparing regardless of directory order.
  std::vector<std::string> batch_bodies() const {
    std::vector<std::string> out;
    for (const auto& e : th::parse_batch(get("news.dmp").value_or("")).entries)
      out.push_back(e.body);
    std::sort(out.begin(), out.end());
    return out;
  }
};

class Tolvera2 : public ::testing::Test, public Work {};

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace t2
