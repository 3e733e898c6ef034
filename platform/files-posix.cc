// POSIX files: opening, reading and writing, names and their kinds, the lock
// of the working directory, and what an error means.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/posix-internal.h"

namespace plat {

namespace {

using internal::breaks_caught;
using internal::g_wait_mask;
using seam::fault_at;
using seam::FaultAction;

// Wraps POSIX file calls as operations that mostly return 0 or an errno value and pass results out
// by reference. Most of them first ask the fault seam, then make the system call, repeat it where
// a signal can interrupt it, and log the change for the crash log once it has happened. Both
// open_file overloads go through open_regular, and the stat functions share fill_stat. classify,
// device_code and the small tests near the end then interpret the errno values.
const std::string kNoName;

}  // namespace

// ---- files ---------------------------------------------------------------------

namespace {

// The open itself, with the break signals let through while it runs (they
// are held back everywhere else while the driver works): an open that
// waits, on a file system that does not answer, ends with EINTR when one
// comes. The seam can make it wait in that same place.
int open_breakable(const std::string& name, int flags, FaultAction act) {
  // With no breaks caught there is no mask to swap, so a plain open will do; kHang takes effect
  // only on the path below.
  if (!breaks_caught()) return ::open(name.c_str(), flags, 0666);
  sigset_t found;
  ::pthread_sigmask(SIG_SETMASK, &g_wait_mask, &found);
  // sigsuspend returns only after a signal handler has run, with -1 and EINTR, so a simulated hang
  // ends just as an interrupted open does.
  const int fd =
      act == FaultAction::kHang ? ::sigsuspend(&g_wait_mask) : ::open(name.c_str(), flags, 0666);
  // Kept aside because open_regular reads errno after the mask is restored, and nothing in between
  // may change it.
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &found, nullptr);
  errno = err;
  return fd;
}

// Opens, refuses what is no regular file, and leaves its fstat in `st`.
int open_regular(const std::string& name, Access access, OpenFlags flags, Fd& out,
                 struct stat& st) {
  // Set first, so that every error return leaves the caller without a descriptor to close.
  out = kNoFd;
  int fault_err = 0;
  const FaultAction act = fault_at("open", name, fault_err);
  if (act == FaultAction::kFail) return fault_err;
  if (act == FaultAction::kFifo) seam::put_fifo(name);
  int f = O_CLOEXEC;
  switch (access) {
    case Access::kReadWrite:
      f |= O_RDWR;
      break;
    case Access::kWriteOnly:
      f |= O_WRONLY;
      break;
    case Access::kReadOnly:
      f |= O_RDONLY;
      break;
  }
  // With O_EXCL an existing name fails with EEXIST, even if it is a symbolic link that points
  // nowhere.
  if (flags.create_excl) f |= O_CREAT | O_EXCL;
  if (flags.create) f |= O_CREAT;
  if (flags.truncate) f |= O_CREAT | O_TRUNC;
  if (flags.no_follow) f |= O_NOFOLLOW;
  if (flags.append) f |= O_APPEND;
  // Non-blocking, always: a look at the name a moment before proves
  // nothing, and a FIFO under it must never make the open wait for a peer.
  // It is refused below like anything else that is no regular file (and a
  // FIFO without a reader refuses writing with ENXIO).
  f |= O_NONBLOCK;
  for (;;) {
    int fd = open_breakable(name, f, act);
    if (fd >= 0) {
      // The kind is read from the open descriptor, not from the name, so another file put under
      // the name meanwhile cannot change the answer.
      int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EACCES;
      // The status flags are known: what was asked, less O_NONBLOCK.
      if (!err && !flags.nonblocking_kept && ::fcntl(fd, F_SETFL, flags.append ? O_APPEND : 0) != 0)
        err = errno;
      if (err) {
        ::close(fd);
        return err;
      }
      out = fd;
      // O_CREAT does not tell whether the file was new, so any open that may create logs the
      // binding of key to name. The truncation follows it under the same key.
      if (seam::recording() && (flags.create || flags.create_excl || flags.truncate)) {
        seam::record(crash_record::bind(seam::file_key(fd), name));
        if (flags.truncate) seam::record(crash_record::trunc(seam::file_key(fd), 0));
      }
      return 0;
    }
    // classify would take ENXIO for a drive that is not ready; EACCES gives a FIFO the same answer
    // as other files that are not regular.
    if (errno == ENXIO) return EACCES;
    // A break ends the wait, and the run with it; any other signal that
    // interrupted the open (none is caught but the breaks) tries again.
    if (errno == EINTR && break_pending()) return EINTR;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out) {
  struct stat st;
  return open_regular(name, access, flags, out, st);
}

// An injected failure returns before the close, so the descriptor is still open then.
int close_file(Fd fd) {
  PLAT_FAULT("close", kNoName);
  // Retrying close after EINTR could close a descriptor reused meanwhile.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// A single successful read, which may bring fewer than n bytes. For n above 0, a return of 0 with
// got 0 means the end of the file.
int read_some(Fd fd, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  PLAT_FAULT("read", kNoName);
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// pread leaves the file position alone, so this can be mixed with read_some on the same
// descriptor.
int read_at(Fd fd, std::uint64_t pos, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  PLAT_FAULT("read", kNoName);
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(pos));
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Repeats partial writes until all is stored. On failure put still tells how many bytes went out.
int write_all(Fd fd, const void* buf, std::size_t n, std::size_t& put) {
  put = 0;
  int fault_err = 0;
  FaultAction act = fault_at("write", kNoName, fault_err);
  if (act == FaultAction::kFail) return fault_err;
  std::size_t limit = n;
  // Rounded down: of 5 bytes 2 are stored, of 1 byte none.
  if (act == FaultAction::kShort || act == FaultAction::kKill) limit = n / 2;
  const char* p = static_cast<const char*>(buf);
  int err = 0;
  while (put < limit && !err) {
    ssize_t w = ::write(fd, p + put, limit - put);
    if (w > 0) {
      put += static_cast<std::size_t>(w);
    } else if (w == 0) {
      // Zero bytes written without an error would keep the loop turning for ever, so it counts as
      // a full disk.
      err = ENOSPC;
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  // Logged before any error return or kill, because the bytes already stored have changed the
  // file. The position now lies behind them: 100 bytes written from 400 leave it at 500, and 500 -
  // 100 gives the start.
  if (seam::recording() && put > 0)
    seam::record(crash_record::write(seam::file_key(fd), seam::write_position(fd) - put, p, put));
  if (err) return err;
  if (act == FaultAction::kKill) seam::kill_self();
  if (act == FaultAction::kShort) return ENOSPC;
  return 0;
}

int file_length(Fd fd, std::uint64_t& len) {
  len = 0;
  PLAT_FAULT("length", kNoName);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  len = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// A position beyond the end is accepted; the file grows only when something is written there.
int seek_to(Fd fd, std::uint64_t pos) {
  PLAT_FAULT("seek", kNoName);
  if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return errno;
  return 0;
}

// A len beyond the end lengthens the file with zero bytes. The file position does not move and may
// lie past the new end until the caller seeks.
int cut_to(Fd fd, std::uint64_t len) {
  PLAT_FAULT("cut", kNoName);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0) {
      if (seam::recording()) seam::record(crash_record::trunc(seam::file_key(fd), len));
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Shares the operation name "sync" with sync_data and sync_dir_of, so a fault plan counts all
// three together.
int sync_file(Fd fd) {
  PLAT_FAULT("sync", kNoName);
  for (;;) {
    if (::fsync(fd) == 0) {
      if (seam::recording()) seam::record(crash_record::fsync(seam::file_key(fd)));
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// fdatasync may leave out metadata such as the times, but not a changed length, which is needed to
// read the data back.
int sync_data(Fd fd) {
  PLAT_FAULT("sync", kNoName);
  for (;;) {
    if (::fdatasync(fd) == 0) {
      if (seam::recording()) seam::record(crash_record::fdatasync(seam::file_key(fd)));
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// If `like` does not exist, fd keeps the mode it has and the call succeeds. The mask drops the
// file type: 0100644 becomes 0644.
int copy_mode(const std::string& like, Fd fd) {
  struct stat st;
  if (::stat(like.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
  return 0;
}

int remove_file(const std::string& name) {
  PLAT_FAULT("remove", name);
  if (::unlink(name.c_str()) != 0) return errno;
  if (seam::recording()) seam::record(crash_record::unlink(name));
  return 0;
}

// An existing `to` is replaced in one step, so the name never goes missing in between. Across file
// systems this fails with EXDEV, which is_other_file_system recognises.
int rename_file(const std::string& from, const std::string& to) {
  PLAT_FAULT("rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  if (seam::recording()) seam::record(crash_record::rename(from, to));
  return 0;
}

namespace {
// "a" gives ".", "/a" gives "/" and "x/y/a" gives "x/y".
std::string dir_of(const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}
}  // namespace

// Writes back the directory entry after a create, rename or remove; syncing the file itself does
// not promise that its name survives a crash.
int sync_dir_of(const std::string& name) {
  PLAT_FAULT("sync", name);
  int fd = ::open(dir_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a directory; that costs nothing here.
    if (errno != EINVAL && errno != EROFS) rc = errno;
    break;
  }
  ::close(fd);
  if (rc == 0 && seam::recording()) seam::record(crash_record::dirsync());
  return rc;
}

std::string link_target(const std::string& name) {
  std::string cur = name;
  // The limit ends a circle of links. A name that is missing or no link is returned as it stands,
  // so a dangling link yields the name it points to.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[4096];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return cur;
    std::string target(buf, static_cast<std::size_t>(n));
    // A relative target counts from the directory of the link: "d/a" pointing to "b" becomes
    // "d/b".
    if (target[0] != '/' && cur.find('/') != std::string::npos) target = dir_of(cur) + "/" + target;
    cur = target;
  }
  return cur;
}

namespace {
void fill_stat(const struct stat& s, Stat& st) {
  if (S_ISREG(s.st_mode)) {
    st.kind = Kind::kRegular;
  } else if (S_ISLNK(s.st_mode)) {
    st.kind = Kind::kLink;
  } else {
    st.kind = Kind::kOther;
  }
  st.size = static_cast<std::uint64_t>(s.st_size);
  st.id.dev = static_cast<std::uint64_t>(s.st_dev);
  st.id.ino = static_cast<std::uint64_t>(s.st_ino);
  st.id.valid = true;
}

// A missing name is a success that leaves st at its defaults, so callers must look at st to learn
// that nothing is there. Other errors, ENOTDIR among them, are returned.
int stat_with(int (*fn)(const char*, struct stat*), const std::string& name, Stat& st) {
  st = Stat{};
  struct stat s;
  if (fn(name.c_str(), &s) != 0) return errno == ENOENT ? 0 : errno;
  fill_stat(s, st);
  return 0;
}
}  // namespace

int stat_name(const std::string& name, Stat& st) {
  return stat_with(::lstat, name, st);
}
int stat_follow(const std::string& name, Stat& st) {
  return stat_with(::stat, name, st);
}

int stat_fd(Fd fd, Stat& st) {
  st = Stat{};
  struct stat s;
  if (::fstat(fd, &s) != 0) return errno;
  fill_stat(s, st);
  return 0;
}

// The Stat comes from the opened descriptor, so it describes the very file in `out` even if the
// name has since been given to another.
int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out, Stat& st) {
  st = Stat{};
  struct stat s;
  if (int err = open_regular(name, access, flags, out, s)) return err;
  fill_stat(s, st);
  return 0;
}

namespace {
// Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK, on Linux the same value as
// EAGAIN, which classify calls a conflict. As a function of its own it lets an injected failure
// return here, so that lock_work_dir still closes its descriptor.
int lock_exclusive(int fd) {
  PLAT_FAULT("lock", ".");
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

// The descriptor stays open, unused, for the rest of the process: the lock
// lives as long as it does, and close-on-exec keeps it out of the fetcher,
// which must not hold it on after the driver has gone.
int lock_work_dir(FileId& dir) {
  dir = FileId{};
  int fd = -1;
  do {
    fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st;
  // Filled in before the lock is tried, so the caller has the identity even when locking fails. If
  // fstat fails, dir merely stays invalid.
  if (::fstat(fd, &st) == 0)
    dir = {.dev = static_cast<std::uint64_t>(st.st_dev),
           .ino = static_cast<std::uint64_t>(st.st_ino),
           .valid = true};
  int err = lock_exclusive(fd);
  if (err == 0) return 0;
  ::close(fd);
  if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP) return 0;  // cannot lock here
  return err;
}

// Closed descriptors, terminals and pipes are left out. With output and errors sent to one file,
// its id appears twice.
std::vector<FileId> std_stream_files() {
  std::vector<FileId> ids;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat s;
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) continue;
    ids.push_back({.dev = static_cast<std::uint64_t>(s.st_dev),
                   .ino = static_cast<std::uint64_t>(s.st_ino),
                   .valid = true});
  }
  return ids;
}

// The last component must match exactly; the directories are then compared by device and inode, so
// "./a" and an absolute path to the same place both match "a".
bool names_entry_here(const std::string& path, const std::string& name) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base != name) return false;
  if (slash == std::string::npos) return true;
  struct stat dir, here;
  return ::stat(dir_of(path).c_str(), &dir) == 0 && ::stat(".", &here) == 0 &&
         dir.st_dev == here.st_dev && dir.st_ino == here.st_ino;
}

namespace {
bool dir_part_exists(const std::string& name) {
  if (name.find('/') == std::string::npos) return true;
  struct stat s;
  return ::stat(dir_of(name).c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}
}  // namespace

ErrorClass classify(int err, const std::string& name) {
  switch (err) {
    case ENOENT:
      // ENOENT does not say which part is missing, so the directory is looked up: "sub/a" without
      // a "sub" is kPathNotFound, while a plain "a" is kNotFound.
      return dir_part_exists(name) ? ErrorClass::kNotFound : ErrorClass::kPathNotFound;
    case ENOTDIR:
      return ErrorClass::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorClass::kTooManyFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ErrorClass::kDenied;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return ErrorClass::kConflict;
    case EROFS:
      return ErrorClass::kReadOnlyMedium;
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return ErrorClass::kNotReady;
    case EMEDIUMTYPE:
      return ErrorClass::kUnknownMedium;
    case EIO:
    case ESTALE:
    case ETIMEDOUT:
    case EREMOTEIO:
    case ENOLINK:
    case EUCLEAN:
      return ErrorClass::kDeviceFault;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorClass::kDiskFull;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
    case ELOOP:
      return ErrorClass::kBadName;
    default:
      return ErrorClass::kOther;
  }
}

// classify takes the same EAGAIN for a conflict, so the caller must know which kind of call the
// error came from.
bool start_lacked_memory(int err) {
  return err == ENOMEM || err == EAGAIN;
}

int device_code(int err) {
  switch (classify(err, "")) {
    case ErrorClass::kReadOnlyMedium:
      return 0;  // write-protected
    case ErrorClass::kNotReady:
      return 2;
    case ErrorClass::kUnknownMedium:
      return 7;
    // Device faults end here along with everything not listed: EIO gives 12, while ENODEV, classed
    // as not ready, gives 2.
    default:
      return 12;  // general failure
  }
}

std::string error_text(int err) {
  return std::strerror(err);
}

bool is_missing(int err) {
  return err == ENOENT;
}
bool is_existing(int err) {
  return err == EEXIST;
}
// Includes EROFS, which classify keeps apart from kDenied.
bool is_refused(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}
bool is_wrong_access(int err) {
  return err == EBADF || err == EINVAL;
}
bool is_other_file_system(int err) {
  return err == EXDEV;
}
// open_regular passes EINTR on only when a break is pending; the read, write and sync loops retry
// it instead.
bool is_break(int err) {
  return err == EINTR;
}
int device_fault() {
  return EIO;
}
int access_denied() {
  return EACCES;
}

// ---- what the fault seam needs ----------------------------------------------

void seam::append_line(const std::string& path, const std::string& line) {
  // Opened and closed for each line, so nothing sits in a buffer when kill_self ends the process.
  // O_APPEND puts each line at the end, whoever wrote last.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void seam::put_fifo(const std::string& name) {
  ::unlink(name.c_str());
  ::mkfifo(name.c_str(), 0644);
}

std::string seam::file_key(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "?";
  return crash_record::key(st.st_dev, st.st_ino);
}

// A descriptor that cannot seek, such as a pipe, counts as position 0.
std::uint64_t seam::write_position(int fd) {
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

// SIGKILL cannot be caught, so no handlers, destructors or buffer flushes run, as in a real crash.
// The exit status 137 is 128 + 9, what a shell shows for that signal.
void seam::kill_self() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace plat
