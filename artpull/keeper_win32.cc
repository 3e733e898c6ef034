// The keeper on Windows: a hidden run of artpull.exe holding a server
// connection of its own, serving the user's calls one at a time over a named
// pipe that only the user may open, each side making sure the other end is
// a process of the same user.
#include <winsock2.h>
// After winsock2.h:
#include <bcrypt.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "artpull/conn_win32.h"
#include "artpull/fault.h"
#include "artpull/keeper.h"
#include "artpull/utf16_win32.h"

namespace artpull::keeper {
namespace {

constexpr char kQuit[] = "QUIT";
constexpr std::size_t kMaxBuffered = 256 * 1024;
constexpr std::size_t kMaxCommand = 4096;
constexpr DWORD kPipeBuffer = 64 * 1024;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE from) : h(from == INVALID_HANDLE_VALUE ? nullptr : from) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// The user of a process's token, as its SID's bytes; empty when not to be had.
std::vector<BYTE> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, info.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

const std::vector<BYTE>& my_sid() {
  static const std::vector<BYTE> sid = token_user(::GetCurrentProcess());
  return sid;
}

// Who is at the far end counts, not the name: a process of another user is
// never trusted, whatever pipe it holds.
bool process_is_mine(ULONG pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return process && !my_sid().empty() && token_user(process.h) == my_sid();
}

std::string sid_text() {
  wchar_t* text = nullptr;
  if (my_sid().empty() || !::ConvertSidToStringSidW(const_cast<BYTE*>(my_sid().data()), &text))
    return "";
  std::string out = text::utf8_of(text);
  ::LocalFree(text);
  return out;
}

bool sha256(const std::string& text, unsigned char (&digest)[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  ok = ok && BCRYPT_SUCCESS(
                 ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                                  static_cast<ULONG>(text.size()), 0));
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

// The pipe of an identity, named by a hash of the user and the identity,
// so that no host name or login shows in the name.
std::wstring pipe_name(const std::string& identity) {
  const std::string user = sid_text();
  if (user.empty()) return L"";
  const std::string text = user + "\n" + identity;
  unsigned char digest[32];
  if (!sha256(text, digest)) return L"";
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring name = L"\\\\.\\pipe\\artpull-keep-";
  for (unsigned i = 0; i < 16; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

// A DACL that lets the user alone at the pipe.
struct UserOnly {
  SECURITY_DESCRIPTOR sd{};
  std::vector<BYTE> acl;
  SECURITY_ATTRIBUTES sa{};
};

bool make_user_only(UserOnly& u) {
  const auto sid = const_cast<BYTE*>(my_sid().data());
  if (my_sid().empty()) return false;
  u.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + my_sid().size());
  auto* acl = reinterpret_cast<ACL*>(u.acl.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(u.acl.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
      !::InitializeSecurityDescriptor(&u.sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&u.sd, sid, FALSE) ||
      !::SetSecurityDescriptorDacl(&u.sd, TRUE, acl, FALSE))
    return false;
  u.sa = {.nLength = sizeof u.sa, .lpSecurityDescriptor = &u.sd, .bInheritHandle = FALSE};
  return true;
}

// Reads the keeper's welcome line; false for anything else by the deadline.
bool welcomed(net::Conn& c, net::Clock::time_point deadline) {
  std::string line;
  while (line.size() <= sizeof kWelcome + 1) {
    char ch = 0;
    const long n = net::read_some(c, &ch, 1);
    if (n == 1) {
      line += ch;
      if (ch == '\n') return line == std::string(kWelcome) + "\r\n";
      continue;
    }
    if (n == 0 || net::wait(c, {.read = true}, deadline) != net::Wait::kReady) return false;
  }
  return false;
}

// ---- the keeper process --------------------------------------------------------------

// The client's bytes go on by whole lines, so that its QUIT, which ends its
// turn and not the connection, is never sent; anything after it is a fault.
bool take_commands(std::string& partial, std::string& up, bool& quit_seen) {
  for (;;) {
    const std::size_t lf = partial.find('\n');
    if (lf == std::string::npos) return partial.size() <= kMaxCommand;
    std::string_view line(partial.data(), lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (quit_seen) return false;
    if (line == kQuit)
      quit_seen = true;
    else
      up.append(partial, 0, lf + 1);
    partial.erase(0, lf + 1);
  }
}

struct Turn {
  net::Conn& server;
  net::Conn& client;
  std::string up{}, down{}, partial{};
  bool quit_seen = false;
};

enum class Moved { kNothing, kSome, kBroken };

// Each way once, as far as each can go without waiting.
Moved move_bytes(Turn& t) {
  bool some = false;
  if (!t.down.empty()) {
    const std::size_t n = net::write_some(t.client, t.down.data(), t.down.size());
    t.down.erase(0, n);
    some = some || n > 0;
  }
  if (!t.up.empty()) {
    const std::size_t n = net::write_some(t.server, t.up.data(), t.up.size());
    t.up.erase(0, n);
    some = some || n > 0;
  }
  char buf[64 * 1024];
  if (t.down.size() < kMaxBuffered) {
    const long n = net::read_some(t.server, buf, sizeof buf);
    if (n == 0) return Moved::kBroken;
    if (n > 0) {
      t.down.append(buf, static_cast<std::size_t>(n));
      some = true;
    }
  }
  if (t.up.size() < kMaxBuffered) {
    const long n = net::read_some(t.client, buf, sizeof buf);
    if (n == 0) return Moved::kBroken;
    if (n > 0) {
      t.partial.append(buf, static_cast<std::size_t>(n));
      if (!take_commands(t.partial, t.up, t.quit_seen)) return Moved::kBroken;
      some = true;
    }
  }
  return some ? Moved::kSome : Moved::kNothing;
}

// One client's turn; true when it said QUIT with nothing owed either way.
bool relay(net::Conn& server, net::Conn& client, std::chrono::milliseconds quiet_server) {
  Turn t{.server = server, .client = client};
  auto deadline = net::Clock::now() + quiet_server;
  for (;;) {
    if (t.quit_seen) return t.up.empty() && t.down.empty();
    const Moved moved = move_bytes(t);
    if (moved == Moved::kBroken) return false;
    if (moved == Moved::kSome) {
      deadline = net::Clock::now() + quiet_server;
      continue;
    }
    if (net::has_buffered(server) || net::has_buffered(client)) continue;
    if (net::wait_either(server,
                         {.read = t.down.size() < kMaxBuffered,
                          .write = !t.up.empty() || server.read_wants_write},
                         client, {.read = t.up.size() < kMaxBuffered, .write = !t.down.empty()},
                         deadline) != net::Wait::kReady)
      return false;
  }
}

// Something from the server while no client asked is the server going
// away (or saying why it does).
bool server_spoke(net::Conn& server) {
  char buf[512];
  return net::read_some(server, buf, sizeof buf) != net::kWouldBlock;
}

enum class Came { kClient, kNone };

Came await_client(Listener& l, net::Conn& server, const Terms& terms) {
  const auto deadline = net::Clock::now() + terms.idle;
  OVERLAPPED ov{};
  const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Came::kNone;
  ov.hEvent = event.h;
  const HANDLE pipe = static_cast<HANDLE>(l.pipe);
  if (!::ConnectNamedPipe(pipe, &ov)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED)
      ::SetEvent(event.h);
    else if (err != ERROR_IO_PENDING)
      return Came::kNone;
  }
  for (;;) {
    if (net::has_buffered(server) && server_spoke(server)) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - net::Clock::now());
    if (left.count() <= 0) break;
    if (server.w->sock_event == WSA_INVALID_EVENT) server.w->sock_event = ::WSACreateEvent();
    if (server.w->sock_event == WSA_INVALID_EVENT ||
        ::WSAEventSelect(server.w->sock, server.w->sock_event, FD_READ | FD_CLOSE) != 0)
      break;
    const HANDLE h[2] = {event.h, server.w->sock_event};
    const DWORD rc = ::WaitForMultipleObjects(
        2, h, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 1'000'000)));
    if (rc == WAIT_OBJECT_0) {
      DWORD ignored = 0;
      if (::GetOverlappedResult(pipe, &ov, &ignored, FALSE) ||
          ::GetLastError() == ERROR_PIPE_CONNECTED)
        return Came::kClient;
      break;
    }
    if (rc == WAIT_OBJECT_0 + 1) {
      ::WSAResetEvent(server.w->sock_event);
      if (server_spoke(server)) break;
      continue;
    }
    if (rc != WAIT_TIMEOUT) break;
  }
  ::CancelIoEx(pipe, &ov);
  DWORD ignored = 0;
  ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
  return Came::kNone;
}

// A client is served only when it is the user's and took the welcome.
bool greeted(net::Conn& client, HANDLE pipe, std::chrono::milliseconds quiet) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid) || !process_is_mine(pid)) return false;
  const std::string welcome = std::string(kWelcome) + "\r\n";
  std::size_t sent = 0;
  const auto deadline = net::Clock::now() + quiet;
  while (sent < welcome.size()) {
    sent += net::write_some(client, welcome.data() + sent, welcome.size() - sent);
    if (sent < welcome.size() && net::wait(client, {.write = true}, deadline) != net::Wait::kReady)
      return false;
  }
  return true;
}

// The client's end of a turn: its bytes through, then the pipe free for
// the next one, the same pipe kept so that the name stays this keeper's.
void end_turn(HANDLE pipe) {
  ::FlushFileBuffers(pipe);
  ::DisconnectNamedPipe(pipe);
}

enum class Served { kDone, kRefused, kBroken };

// A turn over a copy of the listener's pipe handle, so that the pipe, and
// with it the name, outlives its clients.
Served serve_one(Listener& l, net::Conn& server, const Terms& terms) {
  const HANDLE pipe = static_cast<HANDLE>(l.pipe);
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), pipe, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return Served::kBroken;
  Served served = Served::kRefused;
  {
    net::Conn client;
    client.w = net::pipe_conn(own);
    if (greeted(client, pipe, terms.quiet_server))
      served = relay(server, client, terms.quiet_server) ? Served::kDone : Served::kBroken;
  }
  end_turn(pipe);
  return served;
}

}  // namespace

Place::~Place() = default;

// Windows keeps its pipes in a namespace of the system's, reached by name:
// the place is usable whenever the user's SID is known.
void find_place(Place& place) {
  if (!my_sid().empty()) place.dir = 0;
}

bool join(const Place& place, net::Conn& c, const std::string& identity,
          net::Clock::time_point deadline) {
  if (place.dir < 0) return false;
  const std::wstring name = pipe_name(identity);
  if (name.empty()) return false;
  const HANDLE raw = ::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return false;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(raw, &pid) || !process_is_mine(pid)) {
    ::CloseHandle(raw);
    return false;
  }
  net::Conn joined;
  try {
    joined.w = net::pipe_conn(raw);
    if (!welcomed(joined, deadline)) return false;
  } catch (const Fault&) {
    return false;
  }
  c.w = joined.w;
  joined.w = nullptr;
  return true;
}

bool hand_over(const Place&, net::Conn&, const std::string&, const std::string&, const Terms&) {
  return false;
}

// The keeper's word that it listens and is connected: an event it alone
// inherits.
struct Ready {
  Handle event;
  std::vector<BYTE> attributes;
};

bool inherit_only(Ready& r, STARTUPINFOEXW& si) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  r.attributes.resize(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.attributes.data());
  return size > 0 && ::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) &&
         ::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     &r.event.h, sizeof r.event.h, nullptr, nullptr);
}

// The call's environment for its keeper, which stands in the system's
// directory: the settings in `settled` go with the values the call took
// them as (its files named in full), in place of the words they were given.
std::wstring keeper_environment(const std::vector<Setting>& settled) {
  std::wstring block;
  wchar_t* const strings = ::GetEnvironmentStringsW();
  if (!strings) return block;
  for (const wchar_t* p = strings; *p; p += std::wcslen(p) + 1) {
    std::wstring entry(p);
    for (const Setting& s : settled) {
      const std::wstring name = text::utf16_of(s.name) + L"=";
      if (::_wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0)
        entry = name + text::utf16_of(s.value);
    }
    block += entry;
    block.push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(strings);
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

void start_keeper(const Place& place, const std::string& identity, const std::string& server,
                  const std::vector<Setting>& settled, std::chrono::milliseconds wait_up_to) {
  if (place.dir < 0 || server.find_first_of("\"\\") != std::string::npos) return;
  const std::wstring name = pipe_name(identity);
  if (name.empty() || ::WaitNamedPipeW(name.c_str(), 0) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return;  // a keeper serves it already, or is busy serving
  wchar_t exe[MAX_PATH * 4];
  const DWORD len = ::GetModuleFileNameW(nullptr, exe, sizeof exe / sizeof exe[0]);
  if (len == 0 || len >= sizeof exe / sizeof exe[0]) return;
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof inheritable, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Ready ready{.event = Handle(::CreateEventW(&inheritable, TRUE, FALSE, nullptr)),
              .attributes = {}};
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // No standard handles at all: a caller that reads the call's output to
  // its end must not wait for the keeper's idle time.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nullptr;
  if (!ready.event || !inherit_only(ready, si)) return;
  std::wstring line = L"\"" + std::wstring(exe, len) + L"\" " + text::utf16_of(kKeeperSwitch) +
                      L" \"" + text::utf16_of(server) + L"\" " +
                      std::to_wstring(reinterpret_cast<std::uintptr_t>(ready.event.h));
  wchar_t system_dir[MAX_PATH];
  const UINT dir_len = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  PROCESS_INFORMATION pi{};
  // Of the call's handles only the event goes with it (not its lock, files
  // or console), and it stands in no directory of the call's.
  std::wstring environment = keeper_environment(settled);
  const bool made =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT |
                           CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), dir_len > 0 && dir_len < MAX_PATH ? system_dir : nullptr,
                       &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!made) return;
  const Handle thread(pi.hThread), process(pi.hProcess);
  // Waited for, so that the next call finds it: until it is ready or has
  // ended, which its own connect and reply deadlines bound.
  const HANDLE either[2] = {ready.event.h, process.h};
  ::WaitForMultipleObjects(2, either, FALSE,
                           static_cast<DWORD>(std::min<long long>(wait_up_to.count(), 3'600'000)));
}

std::uintptr_t event_of(const std::string& text) {
  std::uintptr_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

void say_ready(std::uintptr_t event) {
  if (event == 0) return;
  const auto h = reinterpret_cast<HANDLE>(event);
  ::SetEvent(h);
  ::CloseHandle(h);
}

Listener::~Listener() {
  if (pipe) ::CloseHandle(static_cast<HANDLE>(pipe));
}

bool listen_first(const Place& place, const std::string& identity, Listener& l) {
  if (place.dir < 0) return false;
  const std::wstring name = pipe_name(identity);
  UserOnly u;
  if (name.empty() || !make_user_only(u)) return false;
  const HANDLE pipe = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, &u.sa);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  l.pipe = pipe;
  l.identity = identity;
  return true;
}

void serve(Listener& l, net::Conn& server, const Terms& terms) {
  try {
    // A client gone without QUIT may have left answers on their way.
    while (await_client(l, server, terms) == Came::kClient)
      if (serve_one(l, server, terms) == Served::kBroken) return;
  } catch (const Fault&) {
    return;
  }
  // Idle or told to go by the server: a good-bye it need not answer.
  const std::string quit = std::string(kQuit) + "\r\n";
  try {
    net::write_some(server, quit.data(), quit.size());
  } catch (const Fault&) {
  }
}

}  // namespace artpull::keeper
