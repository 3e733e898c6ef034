// A seam through which the test build of the file layer fails its calls on
// demand and records every change it makes in the working directory and
// every sync, as the drivers' test builds do. Without ARTPULL_FILE_SEAM,
// nothing of the seam is left in the program.
//
// ARTPULL_FAULT=OP:N:ERRNO makes the N-th call of kind OP ("any" counts them
// all) fail as the system would with the error number ERRNO, before it has
// done anything; several, each counted apart, are joined by commas. The
// kinds: lock, read, names, create, unnamed, link, write, sync, close,
// rename (to a new name), replace, remove, syncfs, dirsync, mkdir; a close that
// fails has closed all the same, as the system's does. Within a link, fdlink
// is its first way, naming the file through its descriptor, which a kernel
// that keeps it for privileged callers refuses with ENOENT. ARTPULL_FAULT_TRACE=
// PATH lists every call as a line "OP NAME", "-" for a file without a name
// in that call.
//
// TOLVERA_CRASH_LOG=PATH appends the records of platform/crash_record.h to
// PATH, so that a power cut during a run can be rebuilt from the record.
#pragma once

#include <string>
#include <string_view>

#include "platform/crash_record.h"

namespace artpull::files::seam {

#ifdef ARTPULL_FILE_SEAM
// The error number a call is to fail with, 0 when it goes ahead.
int fault_at(const char* op, std::string_view name);
// A test that runs the fetcher in its own process asks here instead of
// through the environment: faults as ARTPULL_FAULT has them and a trace
// file (empty: none). The counts start again.
void plan(const std::string& faults, const std::string& trace);
bool recording();
void record(const std::string& rec);
// Where the records go: the environment's log at first; a test that runs the
// fetcher in its own process names another, or none (empty).
std::string& crash_log();
// What each system provides for the seam: `bytes` added to the end of the
// file at `path` in one write, so that the lines of every process of a run
// keep their order and stay whole.
void append(const std::string& path, const std::string& bytes);
#else
inline int fault_at(const char*, std::string_view) {
  return 0;
}
inline bool recording() {
  return false;
}
inline void record(const std::string&) {}
#endif

}  // namespace artpull::files::seam
