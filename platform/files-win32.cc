// Windows files: opening, reading and writing, names and their kinds, the
// lock of the working directory, and what an error means.

#include <cstring>

#include "platform/fault_seam.h"
#include "platform/win32-internal.h"

namespace plat {

using namespace internal;

namespace {

using seam::fault_at;
using seam::FaultAction;

const std::string kNoName;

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
  const std::wstring w = file_name(name);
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
  out = add_slot(h, flags.append ? Writes::kAtEnd : Writes::kAtPosition);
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
}  // namespace

int internal::read_handle(HANDLE h, void* buf, std::size_t n, std::size_t& got) {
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

// Windows has no sync of the data alone; the metadata costs little more.
int sync_data(Fd fd) {
  return sync_file(fd);
}

// Attributes are no permission bits: a read-only list would turn the new
// list read-only, which the next run could not replace.
int copy_mode(const std::string&, Fd) {
  return 0;
}

int remove_file(const std::string& name) {
  PLAT_FAULT("remove", name);
  return ::DeleteFileW(file_name(name).c_str()) ? 0 : last_error();
}

int rename_file(const std::string& from, const std::string& to) {
  PLAT_FAULT("rename", from);
  if (::MoveFileExW(file_name(from).c_str(), file_name(to).c_str(),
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
  const std::wstring w = file_name(name);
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

// Whether a symbolic link (a reparse point) as the last component is
// looked at itself or at what it points to.
enum class LastLink { kItself, kFollowed };

int stat_opened(const std::string& name, LastLink link, Stat& st) {
  st = Stat{};
  if (is_device_name(name)) {
    st.kind = Kind::kOther;
    return 0;
  }
  DWORD how =
      FILE_FLAG_BACKUP_SEMANTICS | (link == LastLink::kFollowed ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h =
      ::CreateFileW(file_name(name).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, how, nullptr);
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
  return stat_opened(name, LastLink::kItself, st);
}

int stat_follow(const std::string& name, Stat& st) {
  return stat_opened(name, LastLink::kFollowed, st);
}

int stat_fd(Fd fd, Stat& st) {
  st = Stat{};
  return fill_from(handle_of(fd), st);
}

int open_file(const std::string& name, Access access, OpenFlags flags, Fd& out, Stat& st) {
  st = Stat{};
  if (int err = open_file(name, access, flags, out)) return err;
  if (int err = fill_from(handle_of(out), st)) {
    close_file(out);
    out = kNoFd;
    return err;
  }
  return 0;
}

// The lock is a file of its own that nobody else may open while we hold it;
// the system deletes it when the handle goes, however the process ends. It
// has an extension and is hidden, so no search takes it for an article.
int lock_work_dir(FileId& dir) {
  dir = FileId{};
  HANDLE here = ::CreateFileW(L".", FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (here != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(here, &info))
      dir = {.dev = info.dwVolumeSerialNumber,
             .ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
             .valid = true};
    ::CloseHandle(here);
  }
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

std::string error_text(int err) {
  wchar_t* said = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&said), 0, nullptr);
  std::string s = n ? narrow(said, static_cast<int>(n)) : "";
  if (said) ::LocalFree(said);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "Windows error " + std::to_string(err);
  return s;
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
// A disk file's open never waits here, so no break ends one.
bool is_break(int) {
  return false;
}
int device_fault() {
  return ERROR_GEN_FAILURE;
}
int access_denied() {
  return ERROR_ACCESS_DENIED;
}

// ---- what the fault seam needs ----------------------------------------------

void seam::append_line(const std::string& path, const std::string& line) {
  HANDLE h = ::CreateFileW(file_name(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  ::CloseHandle(h);
}

// No file system here has FIFOs, nor a work file's open that waits.
void seam::put_fifo(const std::string&) {}

std::string seam::file_key(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(fd), &info)) return "?";
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return crash_record::key(info.dwVolumeSerialNumber, index);
}

std::uint64_t seam::write_position(int fd) {
  std::uint64_t pos = 0;
  get_position(handle_of(fd), pos);
  return pos;
}

void seam::kill_self() {
  constexpr UINT kKilledStatus = 137;  // what a shell shows for a killed process
  ::TerminateProcess(::GetCurrentProcess(), kKilledStatus);
  ::ExitProcess(kKilledStatus);
}

}  // namespace plat
