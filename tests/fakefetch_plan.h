// What the fake fetchers of both systems share: their files, reading the
// plan, carrying out its actions and writing the log line. Only the system
// calls differ; each fetcher hands them over as a `System` (see `fetch`).
#pragma once

#include <chrono>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pattern.h"

namespace fake {

inline constexpr char kPlan[] = "fetch.plan";
inline constexpr char kLog[] = "fetch.log";
inline constexpr char kExchange[] = "group.id";

struct Action {
  std::string verb, arg;
};

// The call number of this run: one more than the lines logged so far.
inline std::size_t call_number(const std::string& log) {
  std::size_t call = 1;
  for (char c : log) call += c == '\n';
  return call;
}

// Line `call` of the plan (1-based), empty when the plan has none.
inline std::string plan_line(const std::string& plan, std::size_t call) {
  std::istringstream ss(plan);
  std::size_t n = 0;
  for (std::string l; std::getline(ss, l);)
    if (++n == call) return l;
  return "";
}

// Blank-separated "verb=arg" actions; false when a verb is not in `known`.
inline bool parse_plan_line(const std::string& line, std::initializer_list<const char*> known,
                            std::vector<Action>& actions) {
  std::istringstream ss(line);
  for (std::string tok; ss >> tok;) {
    auto eq = tok.find('=');
    Action a{tok.substr(0, eq), eq == std::string::npos ? "" : tok.substr(eq + 1)};
    bool ok = false;
    for (const char* k : known) ok = ok || a.verb == k;
    if (!ok) return false;
    actions.push_back(a);
  }
  return true;
}

// Splits "NAMEHEX:REST" and decodes the name.
inline bool name_and_rest(const std::string& arg, std::string& name, std::string& rest) {
  auto colon = arg.find(':');
  if (colon == std::string::npos) return false;
  rest = arg.substr(colon + 1);
  return from_hex(arg.substr(0, colon), name) && !name.empty();
}

// Runs the actions in order; returns the log's record of those that failed,
// so a test sees that an action did not happen.
template <typename Run>
std::string run_actions(const std::vector<Action>& actions, Run run, int& status) {
  std::string failed;
  for (const auto& a : actions) {
    bool ok = false;
    try {
      ok = run(a, status);
    } catch (const std::exception&) {
    }
    if (!ok) failed += " FAILED" + to_hex(a.verb + "=" + a.arg);
  }
  return failed;
}

// What a fetcher does through its system, given names in UTF-8:
//   bool read(const std::string& name, std::string& bytes)   false: no such file
//   bool write(const std::string& name, const std::string& bytes)   anew
//   void append(const std::string& name, const std::string& bytes)
//   bool remove(const std::string& name)
//   bool exists(const std::string& name)
//   bool out(const std::string& bytes)   to standard output
//   void sleep(int ms)
//   bool own(const Action& a, int& status)   an action of this system's own
//   static constexpr const char* kOwnVerb
template <typename System>
bool run_action(System& sys, const Action& a, int& status) {
  std::string name, rest, bytes;
  if (a.verb == "ex") return from_hex(a.arg, bytes) && sys.write(kExchange, bytes);
  if (a.verb == "rmex") return sys.remove(kExchange);
  if (a.verb == "gen") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    return sys.write(name, pattern_bytes(name, std::stoull(rest)));
  }
  if (a.verb == "put") {
    return name_and_rest(a.arg, name, rest) && from_hex(rest, bytes) && sys.write(name, bytes);
  }
  if (a.verb == "out") return from_hex(a.arg, bytes) && sys.out(bytes);
  if (a.verb == "sleep") {
    sys.sleep(std::stoi(a.arg));
    return true;
  }
  if (a.verb == "await") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(rest));
    while (!sys.exists(name)) {
      if (std::chrono::steady_clock::now() > until) return false;
      sys.sleep(5);
    }
    return true;
  }
  if (a.verb == "exit") {
    status = std::stoi(a.arg);
    return true;
  }
  return sys.own(a, status);
}

// One call of the fetcher: finds its line of the plan, records the call
// (its arguments, then `handed`, what the system adds about how it was
// started, then the exchange file as found), carries the line out and
// appends the record to the log. Returns the exit status the plan asks for.
template <typename System>
int fetch(System& sys, const std::vector<std::string>& argv, const std::string& handed) {
  std::string log;
  sys.read(kLog, log);
  const std::size_t call = call_number(log);
  std::string plan;
  const std::string line = sys.read(kPlan, plan) ? plan_line(plan, call) : "";
  std::vector<Action> actions;
  const bool plan_ok = parse_plan_line(
      line, {"ex", "rmex", "gen", "put", "out", "sleep", "await", "exit", System::kOwnVerb},
      actions);

  std::string rec = std::to_string(call);
  for (std::size_t i = 0; i < argv.size(); ++i) rec += (i == 0 ? " Z" : " A") + to_hex(argv[i]);
  rec += handed;
  std::string ex;
  rec += sys.read(kExchange, ex) ? " G" + to_hex(ex) : std::string(" G-");
  if (!plan_ok) rec += " BADPLAN";

  int status = 0;
  if (plan_ok) {
    rec += run_actions(
        actions, [&](const Action& a, int& st) { return run_action(sys, a, st); }, status);
  }
  rec += '\n';
  sys.append(kLog, rec);
  return status;
}

}  // namespace fake
