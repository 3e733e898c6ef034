// Windows implementation of the operating-system layer. Names and texts are
// UTF-8 on this side and UTF-16 towards the system; file contents stay bytes.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/platform.h"

namespace plat {

namespace {

// ---- text conversion ---------------------------------------------------------------

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string narrow(const std::wstring& w) {
  return narrow(w.data(), static_cast<int>(w.size()));
}

// ---- descriptors -------------------------------------------------------------------
//
// The layer hands out small numbers, as POSIX does: 0, 1 and 2 are the
// standard handles of the moment, every other number is a slot of our own.

struct Slot {
  HANDLE h = nullptr;
  bool append = false;  // every write goes to the end
};

constexpr Fd kFirstSlot = 3;
Slot g_slots[64];
constexpr Fd kSlotCount = sizeof g_slots / sizeof g_slots[0];

Slot* slot_of(Fd fd) {
  if (fd < kFirstSlot || fd >= kFirstSlot + kSlotCount) return nullptr;
  Slot* s = &g_slots[fd - kFirstSlot];
  return s->h ? s : nullptr;
}

HANDLE handle_of(Fd fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      break;
  }
  Slot* s = slot_of(fd);
  return s ? s->h : INVALID_HANDLE_VALUE;
}

// Takes ownership of `h`; kNoFd (and `h` closed) when no slot is free.
Fd add_slot(HANDLE h, bool append) {
  for (Fd i = 0; i < kSlotCount; ++i) {
    if (!g_slots[i].h) {
      g_slots[i].h = h;
      g_slots[i].append = append;
      return kFirstSlot + i;
    }
  }
  ::CloseHandle(h);
  return kNoFd;
}

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return usable(h) && ::GetConsoleMode(h, &mode) != 0;
}

using seam::fault_at;
using seam::FaultAction;

const std::string kNoName;

int last_error() {
  return static_cast<int>(::GetLastError());
}

// Names that open a device in every directory.
bool is_device_name(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$")
    return true;
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The error of a symbolic link met where none may be.
constexpr int kErrLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

bool get_position(HANDLE h, std::uint64_t& pos) {
  LARGE_INTEGER zero{}, cur{};
  if (!::SetFilePointerEx(h, zero, &cur, FILE_CURRENT)) return false;
  pos = static_cast<std::uint64_t>(cur.QuadPart);
  return true;
}

bool set_position(HANDLE h, std::uint64_t pos) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(pos);
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

bool to_end(HANDLE h) {
  LARGE_INTEGER zero{};
  return ::SetFilePointerEx(h, zero, nullptr, FILE_END) != 0;
}

}  // namespace

// ---- files ---------------------------------------------------------------------

int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out) {
  out = kNoFd;
  PLAT_FAULT("open", name);
  const std::wstring w = wide(name);
  DWORD want = 0;
  switch (access) {
    case Access::kReadWrite:
      want = GENERIC_READ | GENERIC_WRITE;
      break;
    case Access::kWriteOnly:
      want = GENERIC_WRITE;
      break;
    case Access::kReadOnly:
      want = GENERIC_READ;
      break;
  }
  DWORD disposition = OPEN_EXISTING;
  if (flags.create) disposition = OPEN_ALWAYS;
  if (flags.truncate) disposition = CREATE_ALWAYS;
  if (flags.create_excl) disposition = CREATE_NEW;
  // The read-only attribute refuses writing to everybody, as it did on
  // MS-DOS; a system that leaves the check to file permissions (Wine run by
  // root) would let the file be written otherwise. A file about to be
  // emptied is looked at first, any other once it is open.
  const bool writing = access != Access::kReadOnly;
  if (writing && disposition == CREATE_ALWAYS) {
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        !(attrs & FILE_ATTRIBUTE_DIRECTORY))
      return ERROR_ACCESS_DENIED;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags.no_follow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(w.c_str(), want, kShareAll, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // Only a disk file is a work file or an article: a pipe, a console or a
  // device under the name is refused before anything waits on it.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return ERROR_ACCESS_DENIED;
  }
  if (flags.no_follow || (writing && disposition != CREATE_NEW)) {
    FILE_BASIC_INFO info;
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
      int refused = 0;
      if (flags.no_follow && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        refused = kErrLinkRefused;
      else if (writing && (info.FileAttributes & FILE_ATTRIBUTE_READONLY))
        refused = ERROR_ACCESS_DENIED;
      if (refused) {
        ::CloseHandle(h);
        return refused;
      }
    }
  }
  if (flags.append && !to_end(h)) {
    int err = last_error();
    ::CloseHandle(h);
    return err;
  }
  out = add_slot(h, flags.append);
  return out == kNoFd ? ERROR_TOO_MANY_OPEN_FILES : 0;
}

int close_file(Fd fd) {
  PLAT_FAULT("close", kNoName);
  Slot* s = slot_of(fd);
  if (!s) return ERROR_INVALID_HANDLE;
  HANDLE h = s->h;
  *s = Slot{};
  return ::CloseHandle(h) ? 0 : last_error();
}

namespace {
constexpr std::size_t kMaxIo = 1u << 30;

int read_handle(HANDLE h, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  DWORD r = 0;
  if (::ReadFile(h, buf, static_cast<DWORD>(n < kMaxIo ? n : kMaxIo), &r, nullptr)) {
    got = r;
    return 0;
  }
  int err = last_error();
  // The far end of a pipe has gone: that is the end of the input.
  if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
  return err;
}
}  // namespace

int read_some(Fd fd, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  PLAT_FAULT("read", kNoName);
  return read_handle(handle_of(fd), buf, n, got);
}

int read_at(Fd fd, std::uint64_t pos, void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  PLAT_FAULT("read", kNoName);
  HANDLE h = handle_of(fd);
  std::uint64_t here = 0;
  if (!get_position(h, here) || !set_position(h, pos)) return last_error();
  int err = read_handle(h, buf, n, got);
  if (!set_position(h, here) && !err) err = last_error();
  return err;
}

int write_all(Fd fd, const void* buf, std::size_t n, std::size_t& put) {
  put = 0;
  int fault_err = 0;
  FaultAction act = fault_at("write", kNoName, fault_err);
  if (act == FaultAction::kFail) return fault_err;
  std::size_t limit = n;
  if (act == FaultAction::kShort || act == FaultAction::kKill) limit = n / 2;
  HANDLE h = handle_of(fd);
  if (Slot* s = slot_of(fd); s && s->append && !to_end(h)) return last_error();
  const char* p = static_cast<const char*>(buf);
  while (put < limit) {
    std::size_t left = limit - put;
    DWORD w = 0;
    if (!::WriteFile(h, p + put, static_cast<DWORD>(left < kMaxIo ? left : kMaxIo), &w, nullptr))
      return last_error();
    if (w == 0) return ERROR_DISK_FULL;
    put += w;
  }
  if (act == FaultAction::kKill) seam::kill_self();
  if (act == FaultAction::kShort) return ERROR_DISK_FULL;
  return 0;
}

int file_length(Fd fd, std::uint64_t& len) {
  len = 0;
  PLAT_FAULT("length", kNoName);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(fd), &size)) return last_error();
  len = static_cast<std::uint64_t>(size.QuadPart);
  return 0;
}

int seek_to(Fd fd, std::uint64_t pos) {
  PLAT_FAULT("seek", kNoName);
  return set_position(handle_of(fd), pos) ? 0 : last_error();
}

// Like ftruncate, the file position stays where it was.
int cut_to(Fd fd, std::uint64_t len) {
  PLAT_FAULT("cut", kNoName);
  HANDLE h = handle_of(fd);
  std::uint64_t here = 0;
  if (!get_position(h, here) || !set_position(h, len)) return last_error();
  int err = ::SetEndOfFile(h) ? 0 : last_error();
  if (!set_position(h, here) && !err) err = last_error();
  return err;
}

int sync_file(Fd fd) {
  PLAT_FAULT("sync", kNoName);
  if (::FlushFileBuffers(handle_of(fd))) return 0;
  int err = last_error();
  // A handle without write access has nothing of its own to write back; the
  // data came through a handle that is closed, and the replacing rename
  // writes through.
  if (err == ERROR_ACCESS_DENIED) return 0;
  return err;
}

// Attributes are no permission bits: a read-only list would turn the new
// list read-only, which the next run could not replace.
int copy_mode(const std::string&, Fd) {
  return 0;
}

int remove_file(const std::string& name) {
  PLAT_FAULT("remove", name);
  return ::DeleteFileW(wide(name).c_str()) ? 0 : last_error();
}

int rename_file(const std::string& from, const std::string& to) {
  PLAT_FAULT("rename", from);
  if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return last_error();
}

// The rename writes through; a directory has nothing more to write back.
int sync_dir_of(const std::string& name) {
  PLAT_FAULT("sync", name);
  return 0;
}

std::string link_target(const std::string& name) {
  const std::wstring w = wide(name);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return name;
  HANDLE h = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return name;
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleW(h, buf, sizeof buf / sizeof buf[0], FILE_NAME_NORMALIZED);
  ::CloseHandle(h);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return name;
  return narrow(buf, static_cast<int>(n));
}

namespace {

Kind kind_of(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::kLink;
  // Hidden and system files are not there for a plain search, as on MS-DOS.
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
               FILE_ATTRIBUTE_DEVICE))
    return Kind::kOther;
  return Kind::kRegular;
}

// Asked piece by piece: the whole record would also ask the volume for its
// serial number, which costs more than the rest on some systems.
int fill_from(HANDLE h, Stat& st) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return last_error();
  st.kind = kind_of(basic.FileAttributes);
  st.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  FILE_ID_INFO id;
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, id.FileId.Identifier, 8);
    std::memcpy(&hi, id.FileId.Identifier + 8, 8);
    st.id.dev = id.VolumeSerialNumber;
    st.id.ino = lo ^ (hi * 0x9E3779B97F4A7C15ull);
    st.id.valid = true;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;  // systems without the 128-bit file id
  if (!::GetFileInformationByHandle(h, &info)) return 0;
  st.id.dev = info.dwVolumeSerialNumber;
  st.id.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st.id.valid = true;
  return 0;
}

bool absent(int err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

int stat_opened(const std::string& name, bool follow, Stat& st) {
  st = Stat{};
  if (is_device_name(name)) {
    st.kind = Kind::kOther;
    return 0;
  }
  DWORD how = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(wide(name).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, how, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int err = last_error();
    return absent(err) ? 0 : err;
  }
  int err = fill_from(h, st);
  ::CloseHandle(h);
  return err;
}

}  // namespace

int stat_name(const std::string& name, Stat& st) {
  return stat_opened(name, false, st);
}

int stat_follow(const std::string& name, Stat& st) {
  return stat_opened(name, true, st);
}

int stat_fd(Fd fd, Stat& st) {
  st = Stat{};
  return fill_from(handle_of(fd), st);
}

// The lock is a file of its own that nobody else may open while we hold it;
// the system deletes it when the handle goes, however the process ends. It
// has an extension and is hidden, so no search takes it for an article.
int lock_work_dir() {
  PLAT_FAULT("lock", ".");
  HANDLE h = ::CreateFileW(L"tolvera.lck", GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return 0;  // held, never closed: it goes with the process
}

std::vector<FileId> std_stream_files() {
  std::vector<FileId> ids;
  for (Fd fd = 0; fd <= 2; ++fd) {
    HANDLE h = handle_of(fd);
    if (!usable(h) || ::GetFileType(h) != FILE_TYPE_DISK) continue;
    Stat st;
    if (fill_from(h, st) != 0 || st.kind != Kind::kRegular || !st.id.valid) continue;
    // Some systems name no volume for a handle they inherited from outside
    // (Wine's for the descriptors it started with). Such a file matters only
    // where articles are searched for, in the current directory.
    Stat here;
    if (st.id.dev == 0 && stat_follow(".", here) == 0) st.id.dev = here.id.dev;
    ids.push_back(st.id);
  }
  return ids;
}

namespace {
bool same_ascii_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// Names are compared as the file system does, without regard to case.
bool names_entry_here(const std::string& path, const std::string& name) {
  std::size_t sep = path.find_last_of("/\\:");
  std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  if (!same_ascii_name(base, name)) return false;
  if (sep == std::string::npos) return true;
  std::string dir = path.substr(0, sep + 1);
  Stat there, here;
  return stat_follow(dir, there) == 0 && stat_follow(".", here) == 0 && there.id == here.id;
}

// ---- what a failure means ----------------------------------------------------------

namespace {
constexpr int kFirstCritical = ERROR_WRITE_PROTECT;  // 19: device error code 0
constexpr int kLastCritical = ERROR_GEN_FAILURE;     // 31: device error code 12
}  // namespace

ErrorClass classify(int err, const std::string&) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
      return ErrorClass::kNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
      return ErrorClass::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return ErrorClass::kTooManyFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS:
      return ErrorClass::kDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorClass::kConflict;
    case ERROR_WRITE_PROTECT:
      return ErrorClass::kReadOnlyMedium;
    case ERROR_NOT_READY:
      return ErrorClass::kNotReady;
    case ERROR_NOT_DOS_DISK:
      return ErrorClass::kUnknownMedium;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorClass::kDiskFull;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ErrorClass::kBadName;
    default:
      break;
  }
  if (err >= kFirstCritical && err <= kLastCritical) return ErrorClass::kDeviceFault;
  return ErrorClass::kOther;
}

bool start_lacked_memory(int err) {
  return err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY || err == ERROR_NO_PROC_SLOTS;
}

// The critical errors are the MS-DOS device errors in the same order.
int device_code(int err) {
  if (err >= kFirstCritical && err <= kLastCritical) return err - kFirstCritical;
  return kLastCritical - kFirstCritical;
}

bool is_missing(int err) {
  return absent(err);
}
bool is_existing(int err) {
  return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
}
bool is_refused(int err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT;
}
bool is_wrong_access(int err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE ||
         err == ERROR_INVALID_PARAMETER;
}
bool is_other_file_system(int err) {
  return err == ERROR_NOT_SAME_DEVICE;
}
int device_fault() {
  return ERROR_GEN_FAILURE;
}
int access_denied() {
  return ERROR_ACCESS_DENIED;
}

// ---- directory search ------------------------------------------------------------

struct DirScan {
  HANDLE h = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool pending = false;  // `data` holds an entry not yet looked at
};

int dir_begin(DirScan*& scan) {
  scan = nullptr;
  auto* s = new DirScan;
  // "*." would not leave out names with an extension everywhere; the
  // caller looks at the names itself.
  s->h = ::FindFirstFileW(L"*", &s->data);
  if (s->h == INVALID_HANDLE_VALUE) {
    int err = last_error();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_NO_MORE_FILES) {
      delete s;
      return err;
    }
  } else {
    s->pending = true;
  }
  scan = s;
  return 0;
}

// The next entry is fetched only when asked for, after the caller has dealt
// with (and perhaps deleted) the one before.
bool dir_next(DirScan* scan, std::string& name) {
  if (!scan || scan->h == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!scan->pending && !::FindNextFileW(scan->h, &scan->data)) return false;
    scan->pending = false;
    const DWORD skip = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    if (scan->data.dwFileAttributes & skip) continue;
    name = narrow(scan->data.cFileName, static_cast<int>(std::wcslen(scan->data.cFileName)));
    return true;
  }
}

void dir_end(DirScan* scan) {
  if (!scan) return;
  if (scan->h != INVALID_HANDLE_VALUE) ::FindClose(scan->h);
  delete scan;
}

// ---- signals -----------------------------------------------------------------

namespace {

volatile LONG g_break = 0;     // a Signal, set by the control handler
volatile LONG g_shielded = 0;  // the command interpreter runs

void raise_break(Signal sig) {
  ::InterlockedCompareExchange(&g_break, static_cast<LONG>(sig), 0);
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // As system(3) does, the keyboard's interrupts belong to the
      // interpreter while it runs.
      if (!g_shielded) raise_break(Signal::kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      raise_break(Signal::kHangup);
      return TRUE;
    default:
      return FALSE;
  }
}

void restore_found_mode();  // the console section's

// A crash or an abort ends the process, but the console gets its mode back
// first.
LONG WINAPI on_crash(EXCEPTION_POINTERS*) {
  restore_found_mode();
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
  restore_found_mode();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Children get the standard handles through inheritance.
void make_inheritable(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (usable(h)) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

}  // namespace

void init_process() {
  // A device error fails the call at once instead of asking the user; the
  // mode is inherited by the fetcher.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  ::SetConsoleCtrlHandler(on_control, TRUE);
  ::SetUnhandledExceptionFilter(on_crash);
  std::signal(SIGABRT, on_abort);
  make_inheritable(STD_INPUT_HANDLE);
  make_inheritable(STD_OUTPUT_HANDLE);
  make_inheritable(STD_ERROR_HANDLE);
}

Signal take_break() {
  return static_cast<Signal>(::InterlockedExchange(&g_break, 0));
}

bool break_pending() {
  return g_break != 0;
}

// ---- processes -----------------------------------------------------------------

namespace {

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

int start_and_wait(const std::string& program, std::wstring command_line, Ended& ended) {
  ended = Ended::kFailure;
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  command_line.push_back(L'\0');
  if (!::CreateProcessW(wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &si, &pi))
    return last_error();
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  if (::GetExitCodeProcess(pi.hProcess, &code))
    ended = code == 0               ? Ended::kSuccess
            : code == kControlCExit ? Ended::kInterrupted
                                    : Ended::kFailure;
  ::CloseHandle(pi.hProcess);
  return 0;
}

// What cmd.exe takes after "/C".
constexpr std::size_t kMaxInterpreterCommand = 8191;

std::wstring quoted_command(const std::string& program, const std::vector<std::string>& words) {
  std::wstring line = wide(program);
  for (const std::string& w : words) {
    // Backslashes before the closing quote are doubled, or the program's
    // argument parser would take the quote as part of the word.
    std::wstring q = wide(w);
    std::size_t trailing = 0;
    while (trailing < q.size() && q[q.size() - 1 - trailing] == L'\\') ++trailing;
    line += L" \"" + q + std::wstring(trailing, L'\\') + L"\"";
  }
  return line;
}

}  // namespace

std::string default_interpreter() {
  return "\\COMMAND.COM";
}

// The interpreter expands % and ends a quoted word at " even inside quotes.
bool command_word_passable(const std::string& word) {
  return word.find_first_of("\"%") == std::string::npos;
}

bool command_fits(const std::string& program, const std::vector<std::string>& words) {
  return quoted_command(program, words).size() <= kMaxInterpreterCommand;
}

int run_command(const std::string& interpreter, const std::string& program,
                const std::vector<std::string>& words, Ended& ended) {
  std::wstring line = L"\"" + wide(interpreter) + L"\" /C " + quoted_command(program, words);
  ::InterlockedExchange(&g_shielded, 1);
  int err = start_and_wait(interpreter, line, ended);
  ::InterlockedExchange(&g_shielded, 0);
  return err;
}

// The tail goes over as it is; a NUL ends its word, as it would have ended
// the string of an argument.
int run_with_tail(const std::string& path, const std::string& tail, Ended& ended) {
  std::string passed;
  bool dropping = false;
  for (char c : tail) {
    if (c == ' ' || c == '\t') dropping = false;
    if (c == '\0') dropping = true;
    if (!dropping) passed.push_back(c);
  }
  return start_and_wait(path, L"\"" + wide(path) + L"\" " + wide(passed), ended);
}

std::string get_env(const char* name) {
  const std::wstring w = wide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

// ---- streams and console ---------------------------------------------------------

bool is_terminal(Fd fd) {
  return is_console(handle_of(fd));
}

bool same_file(Fd a, Fd b) {
  HANDLE ha = handle_of(a), hb = handle_of(b);
  // A console's input and output are two sides of one terminal.
  if (is_console(ha) && is_console(hb)) return true;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!::GetFileInformationByHandle(ha, &ia) || !::GetFileInformationByHandle(hb, &ib))
    return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// A line end on the screen is CR LF; a console takes UTF-16, anything else
// the UTF-8 bytes.
void show(Fd fd, const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  HANDLE h = handle_of(fd);
  if (!usable(h)) return;
  if (is_console(h)) {
    const std::wstring w = wide(out);
    std::size_t done = 0;
    while (done < w.size()) {
      DWORD put = 0;
      if (!::WriteConsoleW(h, w.data() + done, static_cast<DWORD>(w.size() - done), &put,
                           nullptr) ||
          put == 0)
        return;  // screen output that cannot be written is dropped
      done += put;
    }
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    DWORD put = 0;
    if (!::WriteFile(h, out.data() + done, static_cast<DWORD>(out.size() - done), &put, nullptr) ||
        put == 0)
      return;
    done += put;
  }
}

int terminal_width(Fd fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return 0;
  return info.dwSize.X > 0 ? info.dwSize.X : 0;
}

void cursor_on(Fd fd) {
  HANDLE h = handle_of(fd);
  CONSOLE_CURSOR_INFO info;
  if (!::GetConsoleCursorInfo(h, &info)) return;
  info.bVisible = TRUE;
  ::SetConsoleCursorInfo(h, &info);
}

void sleep_ms(int ms) {
  ::Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
}

namespace {

constexpr DWORD kPollSliceMs = 100;
constexpr DWORD kPipePollMs = 10;

struct Saved {
  HANDLE h = nullptr;
  DWORD found = 0;
  DWORD mode = 0;
  bool in_mode = false;
};
Saved g_saved;  // one keyboard per process; restored at exit too

void restore_found_mode() {
  if (g_saved.in_mode) ::SetConsoleMode(g_saved.h, g_saved.found);
}

void restore_at_exit() {
  restore_found_mode();
}

bool is_modifier(WORD vk) {
  switch (vk) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

bool is_key(const INPUT_RECORD& rec) {
  return rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
         !is_modifier(rec.Event.KeyEvent.wVirtualKeyCode);
}

// Esc is 27 even where the console leaves its character 0; a key without a
// character is an extended key: 0 and its scan code.
std::string key_text(const KEY_EVENT_RECORD& k) {
  if (k.wVirtualKeyCode == VK_ESCAPE) return "\x1b";
  if (k.uChar.UnicodeChar != 0) return narrow(&k.uChar.UnicodeChar, 1);
  return std::string(1, '\0') + static_cast<char>(k.wVirtualScanCode & 0xFF);
}

HANDLE keyboard_handle(const Keyboard& kb) {
  return kb.active ? handle_of(kb.fd) : INVALID_HANDLE_VALUE;
}

// The next key event, taken out of the buffer when `take`; the events that
// are no key (releases, modifiers, mouse, focus) are dropped on the way.
bool next_key(HANDLE h, bool take, std::string* key) {
  // Some consoles only look for input while somebody waits on the handle.
  ::WaitForSingleObject(h, 0);
  for (;;) {
    INPUT_RECORD rec;
    DWORD n = 0;
    if (!::PeekConsoleInputW(h, &rec, 1, &n) || n == 0) return false;
    if (is_key(rec)) {
      if (take) {
        ::ReadConsoleInputW(h, &rec, 1, &n);
        if (key) *key = key_text(rec.Event.KeyEvent);
      }
      return true;
    }
    ::ReadConsoleInputW(h, &rec, 1, &n);
  }
}

}  // namespace

void keyboard_attach(Keyboard& kb, Fd fd, KeyMode mode) {
  kb.fd = fd;
  kb.active = false;
  HANDLE h = handle_of(fd);
  DWORD found = 0;
  if (fd == kNoFd || !usable(h) || !::GetConsoleMode(h, &found)) return;
  DWORD m = found & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  // Ctrl-C then arrives as a key, not as an interrupt.
  if (mode.signal_keys == SignalKeys::kAreKeys) m &= ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT);
  g_saved.h = h;
  g_saved.found = found;
  g_saved.mode = m;
  static bool registered = false;
  if (!registered) {
    std::atexit(restore_at_exit);
    registered = true;
  }
  ::SetConsoleMode(h, m);
  g_saved.in_mode = true;
  kb.active = true;
}

void keyboard_open_tty(Keyboard& kb, KeyMode mode) {
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    kb.fd = kNoFd;
    return;
  }
  Fd fd = add_slot(in, false);
  if (fd == kNoFd) return;
  kb.owned = true;
  keyboard_attach(kb, fd, mode);
  kb.fd = fd;
  HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) kb.screen = add_slot(out, false);
}

void keyboard_suspend(Keyboard& kb) {
  if (kb.active && g_saved.in_mode) {
    ::SetConsoleMode(g_saved.h, g_saved.found);
    g_saved.in_mode = false;
  }
}

void keyboard_resume(Keyboard& kb) {
  if (kb.active && !g_saved.in_mode) {
    ::SetConsoleMode(g_saved.h, g_saved.mode);
    g_saved.in_mode = true;
  }
}

void keyboard_release(Keyboard& kb) {
  keyboard_suspend(kb);
  kb.active = false;
  if (kb.owned) {
    if (kb.screen != kNoFd) close_file(kb.screen);
    if (kb.fd != kNoFd) close_file(kb.fd);
  }
  kb.owned = false;
  kb.fd = kNoFd;
  kb.screen = kNoFd;
}

bool key_waiting(Keyboard& kb) {
  HANDLE h = keyboard_handle(kb);
  return usable(h) && next_key(h, false, nullptr);
}

std::string key_take(Keyboard& kb) {
  HANDLE h = keyboard_handle(kb);
  std::string key;
  if (usable(h)) next_key(h, true, &key);
  return key;
}

void key_flush(Keyboard& kb) {
  kb.held.clear();
  HANDLE h = keyboard_handle(kb);
  if (usable(h)) ::FlushConsoleInputBuffer(h);
}

void key_wait(Keyboard& kb) {
  HANDLE h = keyboard_handle(kb);
  if (!usable(h)) return;
  while (!break_pending()) {
    if (::WaitForSingleObject(h, kPollSliceMs) == WAIT_FAILED) return;
    std::string key;
    if (next_key(h, true, &key)) return;
  }
}

int cursor_column(Keyboard& kb, Fd out) {
  if (!kb.active) return -1;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(handle_of(out), &info)) return -1;
  return info.dwCursorPosition.X;
}

// A read of a pipe would not return for a break, so a pipe is looked at
// until a byte is there, it is closed, or a break comes.
int read_stream_byte(Fd fd, unsigned char& byte) {
  HANDLE h = handle_of(fd);
  if (::GetFileType(h) == FILE_TYPE_PIPE) {
    for (;;) {
      if (break_pending()) return -1;
      DWORD avail = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        if (last_error() == ERROR_BROKEN_PIPE) return 0;
        break;  // a pipe that cannot be looked into is simply read
      }
      if (avail > 0) break;
      ::Sleep(kPipePollMs);
    }
  }
  std::size_t got = 0;
  read_handle(h, &byte, 1, got);
  if (got == 1) return 1;
  if (break_pending()) return -1;
  return 0;  // the end of input, or input that cannot be read any more
}

void ensure_std_streams() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which) {
    if (usable(::GetStdHandle(w))) continue;
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(w, nul);
  }
}

// ---- what the fault seam needs ----------------------------------------------

void seam::append_line(const std::string& path, const std::string& line) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  ::CloseHandle(h);
}

void seam::kill_self() {
  constexpr UINT kKilledStatus = 137;  // what a shell shows for a killed process
  ::TerminateProcess(::GetCurrentProcess(), kKilledStatus);
  ::ExitProcess(kKilledStatus);
}

}  // namespace plat
