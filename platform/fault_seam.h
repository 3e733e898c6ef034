// A seam through which tests make file operations fail, come up short or
// end the process, in the test builds of the platform layer only.
//
// TOLVERA_FAULT=OP:N:ACTION makes the N-th file operation of kind OP ("any"
// counts them all) fail with the system error ACTION, store half its bytes
// and then fail as a full disk ("short", writes), end the process at once
// ("kill"; a write first stores half its bytes), or find no memory left
// ("nomem": std::bad_alloc is thrown, as from an allocation that failed).
// Two more are for opens: "fifo" puts a FIFO in place of the file just
// before the open, as another process can between a search and the open,
// and "hang" makes the open wait, as on a file system that does not
// answer, until a signal interrupts it. TOLVERA_FAULT_TRACE=PATH logs every
// file operation as a line "OP NAME".
//
// TOLVERA_CRASH_LOG=PATH records every change that a file operation made and
// every sync, in the order they happened, as the records of
// platform/crash_record.h appended to PATH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/crash_record.h"

namespace plat::seam {

enum class FaultAction { kNone, kFail, kShort, kKill, kNoMemory, kFifo, kHang };

#ifdef PLATFORM_FAULT_SEAM
// The fate of one file operation; `err` is set for kFail. A kill of any
// operation but a write happens here.
FaultAction fault_at(const char* op, const std::string& name, int& err);
bool recording();
// One record of the crash log, made by crash_record.
void record(const std::string& rec);
#else
inline FaultAction fault_at(const char*, const std::string&, int&) {
  return FaultAction::kNone;
}
inline bool recording() {
  return false;
}
inline void record(const std::string&) {}
#endif

// What each system provides for the seam.
void append_line(const std::string& path, const std::string& line);
[[noreturn]] void kill_self();
void put_fifo(const std::string& name);  // where the system has FIFOs
// The identity of an open file, as the crash log names it.
std::string file_key(int fd);
// Where the next write to an open file goes.
std::uint64_t write_position(int fd);

}  // namespace plat::seam

// A fault that simply fails the call; writes handle the other actions themselves.
#define PLAT_FAULT(op, name)                                                              \
  do {                                                                                    \
    int fault_err_ = 0;                                                                   \
    if (::plat::seam::fault_at(op, name, fault_err_) == ::plat::seam::FaultAction::kFail) \
      return fault_err_;                                                                  \
  } while (0)
