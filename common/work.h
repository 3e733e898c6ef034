// The work files both drivers share: their names, the line format, the
// exchange with the fetcher and the replacement of the group list (the batch
// file and the batching of articles are batch.h's). Every operation either
// completes or throws a Failure, which only the driver's main catches, to
// report it in the driver's own words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/text_rules.h"
#include "platform/platform.h"

namespace work {

inline constexpr char kGroupList[] = "groups.id";
using text::kExchange;
inline constexpr char kNewList[] = "groups.tmp";
inline constexpr char kBatch[] = "news.dmp";
using text::kCtrlZ;
inline constexpr std::size_t kCopyBlock = 8192;

// ---- failures --------------------------------------------------------------

enum class Cause {
  kErrno,        // the system refused: see err
  kPastEnd,      // a line was read where nothing was left
  kTooLong,      // the fetch command exceeds what the interpreter takes
  kStartFailed,  // the command interpreter could not be started: see err
  kUnexpected,   // out of memory, or anything else the driver did not expect
  kBreak,        // a break signal ended a call that waited: the run ends as at a break
};

// Which kind of operation failed; shown as the report's code location.
enum class Op : std::uint16_t {
  kNone = 0x00,  // no file operation: the run itself could not go on
  kOpen = 0x10,
  kCreate = 0x11,
  kLock = 0x12,
  kRead = 0x20,
  kWrite = 0x30,
  kClose = 0x40,
  kRemove = 0x50,
  kRename = 0x60,
  kLength = 0x70,
  kSeek = 0x71,
  kCut = 0x72,
  kSync = 0x73,
  kStart = 0x80,
};

// How a failed open came about: the access fallback turns every failure into
// the one that refused read-write access.
enum class OpenPath { kDirect, kThroughFallback };

// What is known of a failure beyond its cause; it changes no report, only
// the words that tell a person what to do.
enum class Detail {
  kNone,
  kLfLineEnds,      // the file's first line ran to its end without a CR
  kListIsWorkFile,  // the group list is one of the run's own work files
  kUnpassableWord,  // a word of the command that no quoting can hand over
};

struct Failure {
  Cause cause = Cause::kErrno;
  int err = 0;
  Op op = Op::kOpen;
  std::string name;  // the file concerned
  OpenPath path = OpenPath::kDirect;
  Detail detail = Detail::kNone;
};

// Every failure is made here.
Failure failure(Cause cause, int err, Op op, const std::string& name,
                OpenPath path = OpenPath::kDirect, Detail detail = Detail::kNone);
[[noreturn]] void fail(Cause cause, int err, Op op, const std::string& name,
                       Detail detail = Detail::kNone);
[[noreturn]] void fail_errno(int err, Op op, const std::string& name,
                             OpenPath path = OpenPath::kDirect);

// ---- open files ----------------------------------------------------------------

// A file the driver owns. Closed by close() in the flow; the destructor only
// lets go of it on the way out of a failure or a stop.
struct File {
  plat::Fd fd = plat::kNoFd;
  std::string name;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  bool open() const { return fd != plat::kNoFd; }
};

void open_or_fail(File& f, const std::string& name, plat::Access access, plat::OpenFlags flags,
                  Op op = Op::kOpen);
void close(File& f);
void write_bytes(File& f, const void* data, std::size_t n);

// ---- text lines ------------------------------------------------------------

// How a driver reads its text work files; each driver defines its own.
struct LineRules {
  bool keep_nul;          // NUL is a byte of the line, not dropped
  bool lf_then_cr_plain;  // a CR right after a plain LF does not end the line
  std::size_t max_len;    // 0: lines are never cut
  bool empty_at_end;      // a read where nothing is left yields "" instead of failing
};

struct TextReader {
  File file;
  unsigned char buf[128];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool ended = false;     // a Ctrl-Z or the physical end was met
  std::size_t lines = 0;  // read so far
  // The first line held an LF and ran to the end of the file: a list
  // written with LF line ends, which reads as one line.
  bool lf_line_ends = false;
};

enum class Links {
  kFollow,  // a symbolic link is opened at its target
  kRefuse,  // a symbolic link under the name fails the open
};

void open_text(TextReader& r, const std::string& name, Links links);
bool at_end(TextReader& r);
std::string read_line(TextReader& r, const LineRules& rules);
void write_line(File& f, const std::string& line);

// ---- the exchange with the fetcher -----------------------------------------------

// Creates the exchange file afresh, in place of one that is there.
void create_exchange(File& f);
// Writes the group line into the created exchange file and closes it.
void finish_hand_over(File& f, const std::string& line);
// The first line the fetcher left in the exchange file.
std::string read_back(const LineRules& rules);

std::string upper_ascii(const std::string& text);

// ---- the existence test ----------------------------------------------------------

// A plain file of that name, or a symbolic link (wherever it points).
bool file_or_link_exists(const std::string& name);

// ---- replacing the group list ----------------------------------------------------

// Puts the new group list in the list's place in one step, so that no moment
// is without a group list; the new list takes the old one's permission bits.
void replace_list(const std::string& new_list, const std::string& list);

}  // namespace work
