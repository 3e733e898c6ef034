// ARTPOST_KILL_AT=POINT:N: SIGKILL the N-th time the run reaches POINT.
#include "artpost/kill_point.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace artpost::kill_point {
namespace {

const char* name_of(Point p) {
  switch (p) {
    case Point::kIdWritten:
      return "id-written";
    case Point::kSending:
      return "sending";
    case Point::kAnswered:
      return "answered";
    case Point::kMoved:
      return "moved";
  }
  return "?";
}

}  // namespace

// The count lives in the process, so every run starts again from zero. Other points return before
// it is raised: with "sending:2" only arrivals at sending count, and the second one kills.
void reached(Point p) {
  static int times = 0;
  const char* at = std::getenv("ARTPOST_KILL_AT");
  if (!at) return;
  const std::string want = at;
  const std::string name = name_of(p);
  if (want.rfind(name + ":", 0) != 0) return;
  // SIGKILL cannot be caught, so no destructor or buffer flush runs.
  if (++times == std::stoi(want.substr(name.size() + 1))) ::raise(SIGKILL);
}

}  // namespace artpost::kill_point
