// The line on standard error that says in words what ended or hampered a
// run: the program, the operation, the file and the system's own text, or
// the cause where it is known better than the error number. It stands
// beside the driver's own report on standard output, which stays as it is,
// and is built from the same Failure that picks that report.
#pragma once

#include <string>

#include "common/work.h"

namespace work {

// Who tells, and the name of its group list (a failure names only a file).
struct Teller {
  const char* program;
  std::string list_name;
};

// The line, ended by "\n", for a failure that ended the run.
std::string explain(const Teller& who, const Failure& f);

// What a run that ended without a failure report still has to say.
enum class Notice {
  kInputEnded,  // tolvera: a redirected standard input ran out
  kLfList,      // the group list reads as one line: LF line ends
  kNoFetcher,   // tolvera2: no program to start
};
std::string explain(const Teller& who, Notice notice);

}  // namespace work
