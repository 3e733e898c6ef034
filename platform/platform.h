// The operating-system layer. Everything the drivers ask of the system goes
// through these functions; each returns 0 on success or the system's error
// number (errno on POSIX), so the caller decides what a failure means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

using Fd = int;
constexpr Fd kNoFd = -1;

// ---- files ---------------------------------------------------------------

enum class Access { kReadWrite, kWriteOnly, kReadOnly };

struct OpenFlags {
  bool create_excl = false;  // create, failing when the name exists
  bool truncate = false;     // create or empty
  bool create = false;       // create when missing (with truncate or alone)
  bool no_follow = false;    // refuse a symbolic link as the last component
  bool append = false;       // every write goes to the end
  // The open's non-blocking mode may stay: a plain file, as every open one
  // is, reads and writes the same in it, and the call that ends it is saved.
  bool nonblocking_kept = false;
};

// Opens a file; work files are close-on-exec, new files get mode 0666 less umask.
// Every file the drivers open must be a regular (disk) file: anything else
// under the name (a FIFO, a device, a directory) is refused as an access
// failure without ever waiting for it, whatever a look at the name said
// before (another process can put a FIFO there in between). An open that
// waits all the same (a file system that does not answer) ends when a
// break signal comes, with an error that is_break() recognises.
int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out);
int close_file(Fd fd);
// Reads at most n bytes; got == 0 means the end of the file.
int read_some(Fd fd, void* buf, std::size_t n, std::size_t& got);
// Reads at most n bytes at an absolute position, leaving the file position alone.
int read_at(Fd fd, std::uint64_t pos, void* buf, std::size_t n, std::size_t& got);
// Writes all n bytes or fails; `put` tells how many were stored before a failure.
int write_all(Fd fd, const void* buf, std::size_t n, std::size_t& put);
int file_length(Fd fd, std::uint64_t& len);
int seek_to(Fd fd, std::uint64_t pos);
int cut_to(Fd fd, std::uint64_t len);
int sync_file(Fd fd);
// Makes the file's data (and what reading it back needs, its length) durable,
// without the rest of its metadata.
int sync_data(Fd fd);
// Gives `fd` the permission bits of the file `like` (when that exists).
int copy_mode(const std::string& like, Fd fd);
int remove_file(const std::string& name);
int rename_file(const std::string& from, const std::string& to);
int sync_dir_of(const std::string& name);
// Resolves a symbolic link chain to the name that a rename must replace.
std::string link_target(const std::string& name);

enum class Kind {
  kMissing,
  kRegular,
  kLink,
  kOther,
  kUnknown,  // a directory entry that does not say (stat_name tells)
};

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool valid = false;
  bool operator==(const FileId& o) const {
    return valid && o.valid && dev == o.dev && ino == o.ino;
  }
};

struct Stat {
  Kind kind = Kind::kMissing;
  std::uint64_t size = 0;
  FileId id;
};

// lstat: links are not followed. A missing name is kind kMissing, result 0.
int stat_name(const std::string& name, Stat& st);
// stat: links followed.
int stat_follow(const std::string& name, Stat& st);
int stat_fd(Fd fd, Stat& st);
// Opens as open_file does, and tells what the open file is (its size and
// identity) at no further cost.
int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out, Stat& st);

// Takes the lock that lets one run at a time work in the current directory,
// held to the end of the process and gone with it. A run that holds it
// already makes this fail with a conflict; where the file system cannot
// lock, the run goes on unlocked (0). `dir` is what names the directory to
// the programs the run starts: its device (volume) and file number, as the
// system's plain file information gives them.
int lock_work_dir(FileId& dir);

// The files of the standard input, output and error that are regular files:
// they belong to the caller, never to the batch.
std::vector<FileId> std_stream_files();
// True when `path` names the entry `name` of the current directory.
bool names_entry_here(const std::string& path, const std::string& name);

// ---- what a failure means -----------------------------------------------------

enum class ErrorClass {
  kNotFound,      // no such file
  kPathNotFound,  // a directory on the way is missing
  kTooManyFiles,  // no descriptor left
  kDenied,        // the file system refuses the access
  kConflict,      // a lock or sharing conflict
  kReadOnlyMedium,
  kNotReady,  // no medium, no device
  kUnknownMedium,
  kDeviceFault,
  kDiskFull,
  kBadName,
  kOther,
};

// What the system's error `err` of a call on `name` means to the drivers.
ErrorClass classify(int err, const std::string& name);
// True when a program could not be started for lack of memory or processes.
bool start_lacked_memory(int err);
// The MS-DOS device error code (0 to 12) of a device failure, as counted in
// error numbers 150 to 162.
int device_code(int err);
// The system's own text for `err`, as one line without a full stop.
std::string error_text(int err);

// Questions the shared code asks of an error, whatever the system.
bool is_missing(int err);            // the name does not exist
bool is_existing(int err);           // an exclusive create met an existing name
bool is_refused(int err);            // the access asked for is refused
bool is_wrong_access(int err);       // a descriptor opened with less access
bool is_other_file_system(int err);  // a rename across file systems
bool is_break(int err);              // a break signal came while the call waited
int device_fault();                  // the error of a file that changed under us
int access_denied();                 // the error of an access the layer itself refuses

// ---- directory search ----------------------------------------------------

struct DirScan;
int dir_begin(DirScan*& scan);  // the current directory
// Next entry name in the file system's own order; false at the end. `kind`
// is what the entry itself says of the file (kRegular, kLink, kOther), or
// kUnknown where the file system does not say; `file_no` its file number
// (a FileId's ino), or 0 where the entry does not tell it.
bool dir_next(DirScan* scan, std::string& name, Kind& kind, std::uint64_t& file_no);
void dir_end(DirScan* scan);

// ---- processes -----------------------------------------------------------

// The words of a command tail: what stands between blanks and tabs.
inline std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", i);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

// How a started program ended.
enum class Ended {
  kSuccess,      // it ended with status 0
  kFailure,      // another status, or killed by a signal
  kInterrupted,  // ended by the keyboard's interrupt (Ctrl-C)
};

// The command interpreter to use when COMSPEC names none.
std::string default_interpreter();
// COMSPEC as this system's own shell writes a variable: $COMSPEC, %COMSPEC%.
std::string interpreter_variable();
// False when the command of `program` with `words` (as run_command hands it
// over) does not fit what the system or the interpreter takes.
bool command_fits(const std::string& program, const std::vector<std::string>& words);
// False when `word` holds a byte that the command interpreter acts on even
// inside its quotes; such a word cannot be handed over safely.
bool command_word_passable(const std::string& word);
// Has the command interpreter `interpreter` (started exactly as named, no
// search) run `program` with `words`, each word quoted so that none of its
// bytes acts as the interpreter's syntax, and waits for its end. Interrupts
// from the keyboard are ignored while it runs. Returns 0 when the interpreter
// ran (and `ended` says how), else why it could not be started.
int run_command(const std::string& interpreter, const std::string& program,
                const std::vector<std::string>& words, Ended& ended);
// Starts the program file `path` (no search along PATH, no extension added)
// with the command tail `tail`, the driver's environment, directory and
// standard streams, and waits for its end. The tail reaches the program as
// the system passes a command line: split into arguments at blanks and tabs
// (a NUL ending its argument) where programs take an argument vector, whole
// where they take a command line. Returns 0 when the program ran (and
// `ended` says how).
int run_with_tail(const std::string& path, const std::string& tail, Ended& ended);
std::string get_env(const char* name);  // empty when unset
// Puts the variable `name` with `value` into the environment of every
// program started from now on (in place of one of that name).
void set_child_env(const std::string& name, const std::string& value);

// ---- signals -------------------------------------------------------------

enum class Signal { kNone, kInterrupt, kTerminate, kHangup, kQuit };

// Installs the break handlers (only for signals not ignored at start). A
// break that comes while the driver works waits until it is asked for, so
// none is lost; the waits for outside input end on it at once. Returns 0, or
// why a handler could not be put in place.
int init_process();
// The first break signal since the last take; cleared only by this call.
Signal take_break();
bool break_pending();

// ---- standard streams and terminal -----------------------------------------

bool is_terminal(Fd fd);
bool same_file(Fd a, Fd b);
constexpr Fd kStdin = 0;
constexpr Fd kStdout = 1;
constexpr Fd kStderr = 2;
// Writes to a stream, ignoring failures (screen output).
void show(Fd fd, const std::string& text);
// Terminal width of fd, 0 when unknown.
int terminal_width(Fd fd);
// Makes the cursor of the terminal on fd visible.
void cursor_on(Fd fd);
void sleep_ms(int ms);

// A keyboard on a terminal descriptor. Keys are byte sequences.
struct Keyboard {
  Fd fd = kNoFd;
  Fd screen = kNoFd;    // the same terminal's output side, when opened by us
  bool owned = false;   // opened by us (the controlling terminal)
  bool active = false;  // in the driver's mode
  std::string held;     // bytes read from the terminal but not yet taken
};

// The driver's key mode: no line editing, no echo, and the suspend key an
// ordinary key; which other control keys keep their meaning is the driver's.
enum class SignalKeys {
  kRaiseSignals,  // the interrupt and quit keys raise their signals, as found
  kAreKeys,       // they arrive as ordinary keys
};
enum class FlowKeys {
  kControlOutput,  // Ctrl-S and Ctrl-Q hold and release the output, as found
  kAreKeys,
};
struct KeyMode {
  SignalKeys signal_keys;
  FlowKeys flow_keys;
};

// Puts fd into the driver's key mode when it is a terminal whose foreground
// process group is ours; otherwise leaves it alone (active == false).
void keyboard_attach(Keyboard& kb, Fd fd, KeyMode mode);
// Opens the controlling terminal; fd and screen stay kNoFd when there is none.
void keyboard_open_tty(Keyboard& kb, KeyMode mode);
// Back to the mode found (while a child runs, and on every way out).
void keyboard_suspend(Keyboard& kb);
void keyboard_resume(Keyboard& kb);
void keyboard_release(Keyboard& kb);
// True when a byte can be read without waiting (held bytes count).
bool key_waiting(Keyboard& kb);
// Takes one key without waiting ("" when none). On a terminal in key mode.
std::string key_take(Keyboard& kb);
// Drops every typed-ahead key.
void key_flush(Keyboard& kb);
// Waits for one key (VMIN=1); ends also at end of input, EIO or a signal.
void key_wait(Keyboard& kb);
// Asks the terminal for the cursor column (0-based); -1 when no answer in
// time. Other bytes that arrive meanwhile are kept as typed keys.
int cursor_column(Keyboard& kb, Fd out);

// Reads one byte from a non-terminal stream, waiting for it.
// Returns 1 with `byte` set, 0 at the end of input, or -1 when a break
// came before or during the wait.
// Whether the read looks for a pending break before it takes a byte; one
// that comes while it waits ends the wait either way.
enum class BreakLook { kFirst, kLeftToCaller };
int read_stream_byte(Fd fd, unsigned char& byte, BreakLook look);

// Makes sure descriptors 0, 1 and 2 are open.
void ensure_std_streams();

}  // namespace plat
