// The files of the working directory, as the flow needs them. Every call
// that can fail returns 0 or why it failed: the system's error number, or
// one of the reasons named here; what it makes comes back through a
// reference. The flow decides what a failure means; describe() says it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace artpull::files {

// Reasons of this layer's own, beyond the system's error numbers.
// A file that is there but is no plain file (a FIFO, a device, a directory),
// which is never read: a FIFO could keep the reader waiting for ever.
inline constexpr int kNotPlainFile = 100001;
// The file system has no files without a name.
inline constexpr int kNoUnnamedFiles = 100002;
// Another run holds the working directory: a driver, or another call
// started by hand.
inline constexpr int kHeldByAnotherRun = 100003;

// Takes the working directory for this call with the lock the drivers take
// for their runs, unless the driver's word in the environment (see
// common/run_token.h) says that this call runs inside a driver's run that
// holds it already; `lock` is -1 then, and where the file system cannot
// lock. The lock is never handed on to a program started or a process
// forked (a keeper lets go of it at once); close_file(lock) gives it back.
// `marks` says who keeps the marks that the exchange file's line hands on.
enum class Marks { kOurs, kTheDriversRun };
int take_work_dir(int& lock, Marks& marks);

// The lock take_work_dir took, when it took one, held to the end of the
// owner's life.
struct HeldLock {
  int lock = -1;
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();
};

// A new file, never one that exists (EEXIST then).
int create_new(const std::string& name, int& fd);
// A file written only at its end, made when missing (a log).
int open_append(const std::string& name, int& fd);
// A new file in the working directory that has no name until link_new gives
// it one, so that nothing of it outlives the process before that.
int create_unnamed(int& fd);
// Gives an unnamed file the name `to` unless `to` exists (EEXIST then).
int link_new(int fd, const std::string& to);
// The names in the working directory.
int names_here(std::vector<std::string>& out);
int write_all(int fd, const char* data, std::size_t n);
// A file system that cannot sync a file answers 0.
int sync(int fd);
int close_file(int fd);
// Gives `from` the name `to` unless `to` exists (EEXIST then).
int rename_new(const std::string& from, const std::string& to);
// Gives `from` the name `to`, replacing it.
int replace(const std::string& from, const std::string& to);
int remove_file(const std::string& name);
// Pushes everything written in the working directory's file system to disk.
int sync_all();
// A file system that cannot sync a directory answers 0.
int sync_dir();

// Up to `max` bytes of a plain file (kNotPlainFile for anything else).
int read_file(const std::string& name, std::size_t max, std::string& out);

struct Private {
  bool regular = false;
  bool mine = false;    // owned by the effective user
  unsigned others = 0;  // permission bits of group and others
};
// Like read_file, and what the file's owner and mode say about its privacy.
int read_private(const std::string& name, std::size_t max, std::string& out, Private& facts);

std::string home_dir();
// The login file when none is named: ~/.netrc, on Windows
// %USERPROFILE%\_netrc; empty when there is no home directory.
std::string default_netrc();
// The usage's words for the login file, with its default as each system
// names it.
#ifdef _WIN32
inline constexpr char kNetrcUsage[] =
    "login file used when the server asks\n(default %USERPROFILE%\\_netrc)";
#else
inline constexpr char kNetrcUsage[] = "login file used when the server asks (default ~/.netrc)";
#endif
// How the user closes the file `path` to everyone else, as a shell command.
std::string how_to_make_private(const std::string& path);
// Overwrites a secret read from a file, in a way no optimiser drops.
void forget(std::string& secret);
bool stderr_is_terminal();
std::string describe(int err);

// ---- beyond the working directory's articles: what posting asks --------------------

// Makes `dir` the process's working directory.
int change_dir(const std::string& dir);
// The name `name` as it reaches the same file from any working directory.
int full_path(const std::string& name, std::string& out);
// A directory in the working directory; one that is there already is no
// failure, anything else under the name is.
int make_dir(const std::string& name);

struct Entry {
  std::string name;
  bool plain = false;         // a plain file, no link, directory or device
  bool hidden = false;        // a leading dot; on Windows also the hidden attribute
  std::int64_t modified = 0;  // last written, in the system's own ticks
};
// The entries of the working directory, "." and ".." left out.
int entries_here(std::vector<Entry>& out);
// True when something has the name `name` (a link is not followed).
bool name_taken(const std::string& name);
// Like sync_dir, for the directory `dir` below the working one.
int sync_dir(const std::string& dir);
// `n` bytes from the system's random source, meant for secrets.
int random_bytes(char* out, std::size_t n);
// The machine's name as the system knows it; empty when it says none.
std::string host_name();

}  // namespace artpull::files
