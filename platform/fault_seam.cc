// The fault plan of the test builds: read once from the environment.
#include "platform/fault_seam.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace plat::seam {

namespace {

// Reads the fault plan from environment variables on first use and keeps it for the whole process,
// so later changes to the environment have no effect. File operations call fault_at, which writes
// the trace line, counts the call and, when the count reaches the planned number, throws, ends the
// process or hands the action back for the caller to carry out. recording and record use the same
// plan to append to the crash log.
struct FaultPlan {
  std::string op;
  long nth = 0;
  FaultAction action = FaultAction::kNone;
  int err = 0;
  long count_op = 0;
  long count_any = 0;
  std::string trace;
  std::string crash_log;
};

FaultPlan read_plan() {
  FaultPlan plan;
  if (const char* t = std::getenv("TOLVERA_FAULT_TRACE")) plan.trace = t;
  if (const char* c = std::getenv("TOLVERA_CRASH_LOG")) plan.crash_log = c;
  const char* spec = std::getenv("TOLVERA_FAULT");
  if (!spec) return plan;
  std::string s = spec;
  std::size_t a = s.find(':');
  // Without a first colon b becomes npos too, so one test covers both missing colons and the plan
  // stays at kNone. "close:2:5" gives op "close", nth 2 and err 5.
  std::size_t b = a == std::string::npos ? a : s.find(':', a + 1);
  if (b == std::string::npos) return plan;
  plan.op = s.substr(0, a);
  plan.nth = std::atol(s.substr(a + 1, b - a - 1).c_str());
  std::string act = s.substr(b + 1);
  if (act == "short") {
    plan.action = FaultAction::kShort;
  } else if (act == "kill") {
    plan.action = FaultAction::kKill;
  } else if (act == "nomem") {
    plan.action = FaultAction::kNoMemory;
  } else if (act == "fifo") {
    plan.action = FaultAction::kFifo;
  } else if (act == "hang") {
    plan.action = FaultAction::kHang;
  } else {
    plan.action = FaultAction::kFail;
    plan.err = std::atoi(act.c_str());
  }
  return plan;
}

FaultPlan& the_plan() {
  static FaultPlan plan = read_plan();
  return plan;
}

}  // namespace

bool recording() {
  return !the_plan().crash_log.empty();
}

void record(const std::string& rec) {
  if (recording()) append_line(the_plan().crash_log, rec);
}

FaultAction fault_at(const char* op, const std::string& name, int& err) {
  FaultPlan& plan = the_plan();
  if (!plan.trace.empty())
    append_line(plan.trace, std::string(op) + " " + (name.empty() ? "-" : name) + "\n");
  if (plan.action == FaultAction::kNone) return FaultAction::kNone;
  long n = 0;
  if (plan.op == "any") {
    n = ++plan.count_any;
  } else if (plan.op == op) {
    n = ++plan.count_op;
  } else {
    return FaultAction::kNone;
  }
  // Equality makes the fault strike once: with nth 2, the first and third matching calls go
  // through. Counts start at 1, so nth 0 never matches.
  if (n != plan.nth) return FaultAction::kNone;
  if (plan.action == FaultAction::kKill && std::strcmp(op, "write") != 0) kill_self();
  if (plan.action == FaultAction::kNoMemory) throw std::bad_alloc();
  err = plan.err;
  return plan.action;
}

}  // namespace plat::seam
