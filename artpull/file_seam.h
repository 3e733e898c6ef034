// A seam through which the test build of the file layer records every change
// it makes in the working directory and every sync, as the drivers' test
// builds do, so that a power cut during a run can be rebuilt from the record:
// with ARTPULL_FILE_SEAM defined, TOLVERA_CRASH_LOG=PATH appends the records
// of platform/crash_record.h to PATH. Without it, nothing of the seam is
// left in the program.
#pragma once

#include <string>

#include "platform/crash_record.h"

namespace artpull::files::seam {

#ifdef ARTPULL_FILE_SEAM
bool recording();
void record(const std::string& rec);
// Where the records go: the environment's log at first; a test that runs the
// fetcher in its own process names another, or none (empty).
std::string& crash_log();
#else
inline bool recording() {
  return false;
}
inline void record(const std::string&) {}
#endif

}  // namespace artpull::files::seam
