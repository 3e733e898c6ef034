// Windows file calls behind files.h. Descriptors are CRT descriptors over
// the handles CreateFileW gives, so that the flow sees the same ints as on
// POSIX; every transfer goes to the handle itself.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <bcrypt.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "artpull/files.h"
#include "artpull/utf16_win32.h"
#include "common/run_token.h"
#include "platform/long_path.h"

namespace artpull::files {
namespace {

// Windows error codes are reported offset by this, so that they never read
// as one of the error numbers the flow compares with (EEXIST).
constexpr int kWin32Base = 200000;

int win32_error(DWORD code) {
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return EEXIST;
  return kWin32Base + static_cast<int>(code);
}

int last_error() {
  return win32_error(::GetLastError());
}

// A file's name as the file calls take it: past MAX_PATH in the \\?\ form.
std::wstring file_name(const std::string& name) {
  return text::long_form(text::utf16_of(name));
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Hands the handle to a CRT descriptor, which owns it from then on.
int adopt(HANDLE h, int& fd) {
  fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd >= 0) return 0;
  ::CloseHandle(h);
  return EMFILE;
}

}  // namespace

std::string describe(int err) {
  if (err == kNotPlainFile) return "not a plain file";
  if (err == kNoUnnamedFiles) return "no files without a name here";
  if (err == kHeldByAnotherRun) return "another run holds this directory";
  if (err < kWin32Base) return std::strerror(err);
  wchar_t* said = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err - kWin32Base), 0, reinterpret_cast<wchar_t*>(&said), 0,
      nullptr);
  std::string s = n ? text::utf8_of(said) : "";
  if (said) ::LocalFree(said);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "Windows error " + std::to_string(err - kWin32Base);
  return s;
}

int create_new(const std::string& name, int& fd) {
  // CREATE_NEW never opens what exists, and a reparse point is never followed
  // into: a name that is taken is refused as it stands.
  HANDLE h =
      ::CreateFileW(file_name(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return adopt(h, fd);
}

// Append access alone makes every write land at the end, as O_APPEND does.
int open_append(const std::string& name, int& fd) {
  HANDLE h = ::CreateFileW(text::utf16_of(name).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return adopt(h, fd);
}

// A file opened for delete on close cannot be given a name that outlives the
// handle, so the flow takes its fallback: a ".part" name, renamed when whole.
int create_unnamed(int& fd) {
  fd = -1;
  return kNoUnnamedFiles;
}

int link_new(int, const std::string&) {
  return kNoUnnamedFiles;
}

int names_here(std::vector<std::string>& out) {
  out.clear();
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(L".\\*", &found);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  do out.push_back(text::utf8_of(found.cFileName));
  while (::FindNextFileW(h, &found));
  const DWORD why = ::GetLastError();
  ::FindClose(h);
  return why == ERROR_NO_MORE_FILES ? 0 : win32_error(why);
}

int write_all(int fd, const char* data, std::size_t n) {
  HANDLE h = handle_of(fd);
  while (n > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
    DWORD done = 0;
    if (!::WriteFile(h, data, chunk, &done, nullptr)) return last_error();
    data += done;
    n -= done;
  }
  return 0;
}

int sync(int fd) {
  if (::FlushFileBuffers(handle_of(fd))) return 0;
  const DWORD why = ::GetLastError();
  // Consoles, pipes and some redirectors have nothing to flush.
  if (why == ERROR_INVALID_FUNCTION || why == ERROR_INVALID_HANDLE) return 0;
  return win32_error(why);
}

int close_file(int fd) {
  return ::_close(fd) == 0 ? 0 : errno;
}

int rename_new(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` is refused.
  if (::MoveFileExW(file_name(from).c_str(), file_name(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return 0;
  return last_error();
}

int replace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(file_name(from).c_str(), file_name(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return last_error();
}

int remove_file(const std::string& name) {
  return ::DeleteFileW(file_name(name).c_str()) ? 0 : last_error();
}

// Flushing a volume takes an administrator; flushing every file of the
// working directory reaches the articles, which are what must be kept.
namespace {

// The driver that started this call has named this very directory, by its
// volume and file number.
bool inside_drivers_run() {
  const DWORD n =
      ::GetEnvironmentVariableW(text::utf16_of(run_token::kVariable).c_str(), nullptr, 0);
  if (n == 0) return false;
  std::wstring token(n, L'\0');
  token.resize(
      ::GetEnvironmentVariableW(text::utf16_of(run_token::kVariable).c_str(), token.data(), n));
  HANDLE here = ::CreateFileW(L".", FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (here == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = ::GetFileInformationByHandle(here, &info) != 0;
  ::CloseHandle(here);
  return known && token == text::utf16_of(run_token::of(
                               info.dwVolumeSerialNumber,
                               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                                   info.nFileIndexLow));
}

}  // namespace

// The drivers' lock: their hidden lock file, which nobody may open while a
// run holds it, and which the system deletes when the last handle goes.
HeldLock::~HeldLock() {
  if (lock >= 0) close_file(lock);
}

int take_work_dir(int& lock, Marks& marks) {
  lock = -1;
  marks = Marks::kOurs;
  if (inside_drivers_run()) {
    marks = Marks::kTheDriversRun;
    return 0;
  }
  HANDLE h = ::CreateFileW(L"tolvera.lck", GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return code == ERROR_SHARING_VIOLATION ? kHeldByAnotherRun : win32_error(code);
  }
  return adopt(h, lock);
}

int sync_all() {
  std::vector<std::string> names;
  if (int err = names_here(names)) return err;
  for (const std::string& name : names) {
    const std::wstring w = text::utf16_of(name);
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;  // not ours to write, so not ours to keep
    const bool ok = ::FlushFileBuffers(h) || ::GetLastError() == ERROR_INVALID_FUNCTION;
    const DWORD why = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return win32_error(why);
  }
  return 0;
}

// The names' changes were written through (MOVEFILE_WRITE_THROUGH);
// a directory has no handle to flush on its own.
int sync_dir() {
  return 0;
}

namespace {

// Opened only when the name is a file on disk: a directory, a pipe or a
// device is never read.
int open_plain(const std::string& name, HANDLE& h) {
  const std::wstring w = file_name(name);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return kNotPlainFile;
  h = ::CreateFileW(w.c_str(), GENERIC_READ | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return kNotPlainFile;
  }
  return 0;
}

int read_handle(HANDLE h, std::size_t max, std::string& out) {
  out.clear();
  char buf[4096];
  while (out.size() < max) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, static_cast<DWORD>(std::min(sizeof buf, max - out.size())), &n,
                    nullptr))
      return last_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return 0;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

bool is_token_user(HANDLE token, PSID owner) {
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  if (!len || !::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  return ::EqualSid(user->User.Sid, owner) != FALSE;
}

// A file made from an elevated prompt belongs to the Administrators, not to
// the user; it is the user's own while the user acts as one of them.
bool is_elevated_administrator(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len) ||
      !elevation.TokenIsElevated)
    return false;
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return false;
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, admins, &member) && member;
}

// The user this process runs as, or the Administrators while it runs
// elevated as one of them.
bool same_as_me(PSID owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const bool mine =
      is_token_user(token, owner) ||
      (is_well_known(owner, WinBuiltinAdministratorsSid) && is_elevated_administrator(token));
  ::CloseHandle(token);
  return mine;
}

// Access the DACL grants to anyone but the owner, SYSTEM and the
// Administrators: a missing DACL grants everything to everyone.
unsigned granted_to_others(PACL dacl, PSID owner) {
  if (!dacl) return FILE_ALL_ACCESS;
  unsigned others = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return FILE_ALL_ACCESS;
    const auto* head = static_cast<const ACE_HEADER*>(ace);
    if (head->AceFlags & INHERIT_ONLY_ACE) continue;  // for children only
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // A deny takes nothing from the question; any other grant is unknown
      // ground, and counts as open.
      if (head->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      others |= FILE_ALL_ACCESS;
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    if (::EqualSid(who, owner) || is_well_known(who, WinLocalSystemSid) ||
        is_well_known(who, WinBuiltinAdministratorsSid))
      continue;
    others |= allowed->Mask;
  }
  return others;
}

void privacy_of(HANDLE h, Private& facts) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    facts.mine = false;
    facts.others = FILE_ALL_ACCESS;
    return;
  }
  facts.mine = owner && same_as_me(owner);
  facts.others = owner ? granted_to_others(dacl, owner) : FILE_ALL_ACCESS;
  ::LocalFree(sd);
}

}  // namespace

int read_file(const std::string& name, std::size_t max, std::string& out) {
  HANDLE h = nullptr;
  if (int err = open_plain(name, h)) return err;
  const int err = read_handle(h, max, out);
  ::CloseHandle(h);
  return err;
}

int read_private(const std::string& name, std::size_t max, std::string& out, Private& facts) {
  HANDLE h = nullptr;
  if (int err = open_plain(name, h)) {
    if (err != kNotPlainFile) return err;
    facts.regular = false;
    return 0;
  }
  facts.regular = true;
  privacy_of(h, facts);
  const int err = read_handle(h, max, out);
  ::CloseHandle(h);
  return err;
}

std::string home_dir() {
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  return home && *home ? text::utf8_of(home) : "";
}

std::string default_netrc() {
  const std::string home = home_dir();
  return home.empty() ? "" : home + "\\_netrc";
}

// The inherited entries go, and the user's own grant is the only one made:
// SYSTEM and the Administrators, which may read it anyway, are not asked for.
std::string how_to_make_private(const std::string& path) {
  return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
}

void forget(std::string& secret) {
  ::SecureZeroMemory(secret.data(), secret.size());
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

// ---- beyond the working directory's articles ----------------------------------------

int change_dir(const std::string& dir) {
  return ::SetCurrentDirectoryW(text::utf16_of(dir).c_str()) ? 0 : last_error();
}

int full_path(const std::string& name, std::string& out) {
  const std::wstring w = text::utf16_of(name);
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return last_error();
  std::wstring full(n, L'\0');
  if (::GetFullPathNameW(w.c_str(), n, full.data(), nullptr) == 0) return last_error();
  out = text::utf8_of(full.c_str());
  return 0;
}

int make_dir(const std::string& name) {
  const std::wstring w = text::utf16_of(name);
  if (::CreateDirectoryW(w.c_str(), nullptr)) return 0;
  const DWORD why = ::GetLastError();
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (why == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return 0;
  return win32_error(why);
}

int entries_here(std::vector<Entry>& out) {
  out.clear();
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(L".\\*", &found);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  do {
    std::string name = text::utf8_of(found.cFileName);
    if (name == "." || name == "..") continue;
    const DWORD a = found.dwFileAttributes;
    const bool hidden =
        name.starts_with('.') || (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    out.push_back(Entry{
        .name = std::move(name),
        .plain = !(
            a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)),
        .hidden = hidden,
        .modified = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
            found.ftLastWriteTime.dwLowDateTime)});
  } while (::FindNextFileW(h, &found));
  const DWORD why = ::GetLastError();
  ::FindClose(h);
  return why == ERROR_NO_MORE_FILES ? 0 : win32_error(why);
}

bool name_taken(const std::string& name) {
  return ::GetFileAttributesW(text::utf16_of(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// As sync_dir(): the moves were written through.
int sync_dir(const std::string&) {
  return 0;
}

int random_bytes(char* out, std::size_t n) {
  const NTSTATUS rc = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out),
                                        static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return BCRYPT_SUCCESS(rc) ? 0 : win32_error(static_cast<DWORD>(rc));
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD n = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsFullyQualified, name, &n)) return "";
  return text::utf8_of(name);
}

}  // namespace artpull::files
