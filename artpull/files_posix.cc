// POSIX file calls behind files.h.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "artpull/file_seam.h"
#include "artpull/files.h"
#include "common/run_token.h"

namespace artpull::files {

namespace {

// The identity of an open file, and of a named one, as the crash log names
// them.
std::string key_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "?";
  return crash_record::key(st.st_dev, st.st_ino);
}

std::string key_of(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return "?";
  return crash_record::key(st.st_dev, st.st_ino);
}

// The test build's seam may fail a call in the system's place: errno is set,
// and the call takes the way of the system call's failure.
bool seam_fails(const char* op, std::string_view name) {
  const int err = seam::fault_at(op, name);
  if (err == 0) return false;
  errno = err;
  return true;
}

}  // namespace

std::string describe(int err) {
  if (err == kNotPlainFile) return "not a plain file";
  if (err == kNoUnnamedFiles) return "no files without a name here";
  if (err == kHeldByAnotherRun) return "another run holds this directory";
  return std::strerror(err);
}

int create_new(const std::string& name, int& fd) {
  for (;;) {
    fd = seam_fails("create", name)
             ? -1
             : ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (seam::recording()) seam::record(crash_record::bind(key_of(fd), name));
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int open_append(const std::string& name, int& fd) {
  for (;;) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int create_unnamed(int& fd) {
  for (;;) {
    fd = seam_fails("unnamed", "") ? -1 : ::open(".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (seam::recording()) seam::record(crash_record::unnamed(key_of(fd)));
      return 0;
    }
    if (errno == EINTR) continue;
    // Older kernels take O_TMPFILE for O_DIRECTORY and say EISDIR.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return kNoUnnamedFiles;
    return errno;
  }
}

namespace {

// Naming the file through its descriptor is the cheaper way; kernels before
// 6.10 allow it to a privileged caller alone (ENOENT) and a sandbox may not
// know it at all, so on any failure but a name that is taken the file's /proc
// entry, which needs no privilege, is named instead, and once that has worked,
// from then on. A system without /proc has only the first way.
bool g_descriptor_link_refused = false;

int link_unnamed(int fd, const char* to) {
  int first = 0;
  if (!g_descriptor_link_refused) {
    if (!seam_fails("fdlink", to) && ::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return errno;
    first = errno;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0)
    return errno == ENOENT && first != 0 ? first : errno;  // ENOENT: no /proc here
  g_descriptor_link_refused = true;
  return 0;
}

}  // namespace

int link_new(int fd, const std::string& to) {
  if (seam_fails("link", to)) return errno;
  if (int err = link_unnamed(fd, to.c_str())) return err;
  if (seam::recording()) seam::record(crash_record::bind(key_of(fd), to));
  return 0;
}

int names_here(std::vector<std::string>& out) {
  out.clear();
  DIR* d = seam_fails("names", ".") ? nullptr : ::opendir(".");
  if (!d) return errno;
  errno = 0;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  int err = errno;
  ::closedir(d);
  return err;
}

int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t done = seam_fails("write", "") ? -1 : ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (seam::recording() && done > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      seam::record(crash_record::write(key_of(fd), static_cast<std::uint64_t>(end - done), data,
                                       static_cast<std::size_t>(done)));
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return 0;
}

int sync(int fd) {
  while (seam_fails("sync", "") || ::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) return 0;  // nothing there can be synced
    return errno;
  }
  if (seam::recording()) seam::record(crash_record::fsync(key_of(fd)));
  return 0;
}

// Retrying close after EINTR could close a descriptor reused meanwhile.
int close_file(int fd) {
  int rc = ::close(fd);
  if (seam_fails("close", "")) rc = -1;
  if (rc != 0 && errno != EINTR) return errno;
  return 0;
}

int rename_new(const std::string& from, const std::string& to) {
  if (!seam_fails("rename", from) &&
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    if (seam::recording()) seam::record(crash_record::rename(from, to));
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link refuses an
  // existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (seam::recording()) seam::record(crash_record::bind(key_of(to), to));
  if (::unlink(from.c_str()) == 0 && seam::recording()) seam::record(crash_record::unlink(from));
  return 0;
}

int replace(const std::string& from, const std::string& to) {
  if (seam_fails("replace", from) || ::rename(from.c_str(), to.c_str()) != 0) return errno;
  if (seam::recording()) seam::record(crash_record::rename(from, to));
  return 0;
}

int remove_file(const std::string& name) {
  if (seam_fails("remove", name) || ::unlink(name.c_str()) != 0) return errno;
  if (seam::recording()) seam::record(crash_record::unlink(name));
  return 0;
}

namespace {

// The driver that started this call has named this very directory.
bool inside_drivers_run(int dir) {
  const char* token = std::getenv(run_token::kVariable);
  struct stat st {};
  return token && ::fstat(dir, &st) == 0 &&
         token == run_token::of(static_cast<std::uint64_t>(st.st_dev),
                                static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

// The same lock as the drivers': flock on the directory itself, so that a
// call started by hand and a driver's run keep each other out.
HeldLock::~HeldLock() {
  if (lock >= 0) close_file(lock);
}

int take_work_dir(int& lock, Marks& marks) {
  lock = -1;
  marks = Marks::kOurs;
  int dir = -1;
  do {
    dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return errno;
  if (inside_drivers_run(dir)) {
    ::close(dir);
    marks = Marks::kTheDriversRun;
    return 0;
  }
  int rc = 0;
  do {
    rc = seam_fails("lock", ".") ? -1 : ::flock(dir, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    lock = dir;
    return 0;
  }
  const int err = errno;
  ::close(dir);
  if (err == EWOULDBLOCK) return kHeldByAnotherRun;
  if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP) return 0;  // cannot lock here
  return err;
}

int sync_all() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = seam_fails("syncfs", ".") ? -1 : ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return err;
  if (seam::recording()) seam::record(crash_record::syncfs());
  return 0;
}

int sync_dir() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = seam_fails("dirsync", ".") ? -1 : ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return err;  // else nothing there can be synced
  if (rc == 0 && seam::recording()) seam::record(crash_record::dirsync());
  return 0;
}

namespace {

int read_fd(int fd, std::size_t max, std::string& out) {
  out.clear();
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

namespace {

// Opened without waiting (a FIFO would wait for a writer) and read only when
// it is a plain file.
int open_plain(const std::string& name, int& fd, struct stat& st) {
  if (seam_fails("read", name)) return errno;
  fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  return 0;
}

}  // namespace

int read_file(const std::string& name, std::size_t max, std::string& out) {
  struct stat st {};
  int fd = -1;
  if (int err = open_plain(name, fd, st)) return err;
  int err = S_ISREG(st.st_mode) ? read_fd(fd, max, out) : kNotPlainFile;
  ::close(fd);
  return err;
}

int read_private(const std::string& name, std::size_t max, std::string& out, Private& facts) {
  struct stat st {};
  int fd = -1;
  if (int err = open_plain(name, fd, st)) return err;
  facts.regular = S_ISREG(st.st_mode);
  facts.mine = st.st_uid == ::geteuid();
  facts.others = st.st_mode & 077;
  int err = facts.regular ? read_fd(fd, max, out) : 0;
  ::close(fd);
  return err;
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "";
}

std::string default_netrc() {
  const std::string home = home_dir();
  return home.empty() ? "" : home + "/.netrc";
}

std::string how_to_make_private(const std::string&) {
  return "chmod 600 it";
}

void forget(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

// ---- beyond the working directory's articles ----------------------------------------

int change_dir(const std::string& dir) {
  return ::chdir(dir.c_str()) == 0 ? 0 : errno;
}

int full_path(const std::string& name, std::string& out) {
  if (name.starts_with('/')) {
    out = name;
    return 0;
  }
  char here[4096];
  if (!::getcwd(here, sizeof here)) return errno;
  out = std::string(here) + "/" + name;
  return 0;
}

// The crash record knows the files of the working directory alone: the
// directories below it and their syncs are no part of it.
int make_dir(const std::string& name) {
  if (!seam_fails("mkdir", name) && ::mkdir(name.c_str(), 0777) == 0) return 0;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

int entries_here(std::vector<Entry>& out) {
  std::vector<std::string> names;
  if (int err = names_here(names)) return err;
  out.clear();
  for (std::string& name : names) {
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A name gone since the listing is no entry.
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    out.push_back(Entry{.name = std::move(name),
                        .plain = S_ISREG(st.st_mode),
                        .hidden = false,
                        .modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                    st.st_mtim.tv_nsec});
    out.back().hidden = out.back().name.starts_with('.');
  }
  return 0;
}

bool name_taken(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

int sync_dir(const std::string& dir) {
  if (seam_fails("dirsync", dir)) return errno;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return err;  // else nothing there can be synced
  return 0;
}

int random_bytes(char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

#ifdef ARTPULL_FILE_SEAM

// ---- what the test build's seam needs of the system ----------------------------------

void seam::append(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

#endif

}  // namespace artpull::files
