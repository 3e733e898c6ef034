// The fault plan of the fetcher's test build: read once from the
// environment, unless a test sets its own.
#include "artpull/file_seam.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace artpull::files::seam {

namespace {

// One planned failure. Its call number counts from 1, because `seen` is raised before the
// comparison, so an `nth` of 0 never matches.
struct Fault {
  std::string op;
  long nth = 0;
  int err = 0;
  long seen = 0;  // calls of its kind so far
};

struct Plan {
  std::vector<Fault> faults;
  std::string trace;
};

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// "OP:N:ERRNO[,OP:N:ERRNO...]"; a part in another form fails nothing.
std::vector<Fault> parse_faults(std::string_view text) {
  std::vector<Fault> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string part(text.substr(0, comma));
    // Without the npos case, npos + 1 would wrap to 0 and the last part would be parsed for ever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t a = part.find(':');
    const std::size_t b = a == std::string::npos ? a : part.find(':', a + 1);
    if (b == std::string::npos) continue;
    // "write:2:28" becomes op "write", nth 2, err 28. A call number that is no number reads as 0,
    // so that fault never fires.
    out.push_back({.op = part.substr(0, a),
                   .nth = std::atol(part.substr(a + 1, b - a - 1).c_str()),
                   .err = std::atoi(part.substr(b + 1).c_str()),
                   .seen = 0});
  }
  return out;
}

Plan& the_plan() {
  static Plan plan{.faults = parse_faults(from_environment("ARTPULL_FAULT")),
                   .trace = from_environment("ARTPULL_FAULT_TRACE")};
  return plan;
}

}  // namespace

void plan(const std::string& faults, const std::string& trace) {
  // Replacing the whole plan also drops the old `seen` counts.
  the_plan() = {.faults = parse_faults(faults), .trace = trace};
}

int fault_at(const char* op, std::string_view name) {
  Plan& plan = the_plan();
  // Traced before the faults are looked at, so a call made to fail is listed too.
  if (!plan.trace.empty())
    append(plan.trace, std::string(op) + " " + (name.empty() ? "-" : std::string(name)) + "\n");
  int err = 0;
  for (Fault& f : plan.faults) {
    if (f.op != "any" && f.op != op) continue;
    // No early exit: every matching fault must count this call, even once an error is chosen. With
    // "any:2:5,write:1:28", a create and then a write give 5 for the write, and the second fault
    // is used up.
    if (++f.seen == f.nth && err == 0) err = f.err;
  }
  return err;
}

// Returned by reference so that a test can assign another path, or an empty one to stop recording.
std::string& crash_log() {
  static std::string log = from_environment("TOLVERA_CRASH_LOG");
  return log;
}

bool recording() {
  return !crash_log().empty();
}

void record(const std::string& rec) {
  if (recording()) append(crash_log(), rec);
}

}  // namespace artpull::files::seam
