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

}  // namespace artpull
