// A run of the fetcher ends early by throwing a Fault; only the top of the
// flow catches it, to keep what was complete and report the rest.
#pragma once

#include <string>

namespace artpull {

struct Fault {
  std::string what;
};

[[noreturn]] inline void fault(std::string what) {
  throw Fault{std::move(what)};
}

// A failure of a session's set-up that the next try would meet again: TLS
// refused or failed, a login refused or not to be sent. The fetcher takes
// it as any other Fault; the poster ends the run with its own status.
struct SetUpFault : Fault {};

[[noreturn]] inline void set_up_fault(std::string what) {
  throw SetUpFault{{std::move(what)}};
}

}  // namespace artpull
