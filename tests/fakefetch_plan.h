// What the fake fetchers of both systems share: reading their plan, and the
// parts of a log line that do not depend on the system.
#pragma once

#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pattern.h"

namespace fake {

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

}  // namespace fake
