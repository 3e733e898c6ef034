// The Windows layer's connection: the name looked up on a thread of its
// own, so that a time-out or a break need not wait for it, and each address
// tried in turn without blocking.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "artpull/certificate_win32.h"
#include "artpull/conn_win32.h"
#include "artpull/fault.h"
#include "artpull/net.h"
#include "artpull/stop.h"
#include "artpull/utf16_win32.h"

namespace artpull::net {
namespace {

// Opens a TCP connection to a host and port before a deadline. open starts Winsock, lets resolve
// turn the name into an address list, and hands the addresses to connect_one until one gives a
// socket, which it stores in the caller's Conn. One deadline spans the look-up and the attempts,
// so a slow address uses up the time of those after it. The reason for a failed attempt travels
// back in why and leaves open as a Fault.
bool g_winsock = false;

void start_winsock() {
  if (g_winsock) return;
  WSADATA data;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
    fault("cannot start Winsock: " + error_text(static_cast<DWORD>(rc)));
  g_winsock = true;
}

// GetAddrInfoW blocks; the look-up runs on a thread of its own, and a
// time-out leaves it behind with its own copy of what it needs.
struct Lookup {
  std::wstring host, port;
  ADDRINFOW* result = nullptr;
  int rc = 0;
  // One reference is the thread's and one is resolve's. When resolve gives up waiting, whichever
  // side counts down to 0 frees the struct and the list.
  std::atomic<int> refs{2};
};

DWORD WINAPI look_up(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  l->rc = ::GetAddrInfoW(l->host.c_str(), l->port.c_str(), &hints, &l->result);
  // 2 to 1 means resolve still holds the struct and will read the result; 1 to 0 means it has
  // given up, so the clean-up falls to this thread.
  if (--l->refs == 0) {
    if (l->result) ::FreeAddrInfoW(l->result);
    delete l;
  }
  return 0;
}

ADDRINFOW* resolve(const Endpoint& where, Clock::time_point deadline) {
  auto* l = new Lookup{.host = text::utf16_of(where.host), .port = std::to_wstring(where.port)};
  HANDLE t = ::CreateThread(nullptr, 0, look_up, l, 0, nullptr);
  if (!t) {
    delete l;
    fault("cannot look up " + where.host + ": " + error_text(::GetLastError()));
  }
  DWORD rc = WAIT_TIMEOUT;
  while (rc == WAIT_TIMEOUT) {
    if (stop_requested()) break;
    // Rounded up, so that 0.4 ms left waits 1 ms instead of passing for a deadline reached.
    // Waiting at most kSlice at a time lets the loop notice a stop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    rc = ::WaitForSingleObject(t, static_cast<DWORD>(std::min(left, kSlice).count()));
  }
  ::CloseHandle(t);
  if (rc != WAIT_OBJECT_0) {
    const bool stopped = stop_requested();
    if (--l->refs == 0) {
      if (l->result) ::FreeAddrInfoW(l->result);
      delete l;
    }
    fault(stopped ? "interrupted" : "looking up " + where.host + " timed out");
  }
  ADDRINFOW* list = l->result;
  const int err = l->rc;
  // The thread has ended and dropped its own reference, so nothing else can touch the struct and
  // it goes without counting down.
  delete l;
  if (err != 0) {
    if (list) ::FreeAddrInfoW(list);
    fault("cannot look up " + where.host + ": " + error_text(static_cast<DWORD>(err)));
  }
  return list;
}

}  // namespace

void close_socket(SOCKET& s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
  // Callers return or test the same variable afterwards, so it must read as no socket.
  s = INVALID_SOCKET;
}

namespace {

SOCKET connect_one(const ADDRINFOW* a, Clock::time_point deadline, std::string& why) {
  SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    why = error_text(static_cast<DWORD>(::WSAGetLastError()));
    return s;
  }
  u_long nonblocking = 1;
  ::ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking);
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    const int err = ::WSAGetLastError();
    // On a non-blocking socket this error means that the connect is under way, not that it failed.
    if (err != WSAEWOULDBLOCK) {
      why = error_text(static_cast<DWORD>(err));
      close_socket(s);
      return s;
    }
    Win32Conn probe_state;
    probe_state.sock = s;
    Conn probe;
    probe.w = &probe_state;
    const Wait w = wait(probe, {.read = false, .write = true}, deadline);
    probe.w = nullptr;
    // A socket that became writable has not proved itself connected; SO_ERROR holds the outcome, 0
    // for success.
    int so_error = 0;
    int len = sizeof so_error;
    if (w == Wait::kTimedOut)
      why = "timed out";
    else if (w == Wait::kInterrupted)
      why = "interrupted";
    else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
      why = error_text(static_cast<DWORD>(::WSAGetLastError()));
    else if (so_error != 0)
      why = error_text(static_cast<DWORD>(so_error));
    else
      why.clear();
    if (!why.empty()) {
      close_socket(s);
      return s;
    }
  }
  // Requests are small and pipelined: none of them should wait for an ACK.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}
}  // namespace

void open(Conn& c, const Endpoint& where, Clock::time_point deadline) {
  start_winsock();
  ADDRINFOW* list = resolve(where, deadline);
  std::string why = "no address";
  SOCKET s = INVALID_SOCKET;
  // why keeps the reason of the last address that failed, or "no address" when none was tried.
  for (const ADDRINFOW* a = list; a && s == INVALID_SOCKET; a = a->ai_next)
    s = connect_one(a, deadline, why);
  ::FreeAddrInfoW(list);
  // A stop wins even over an attempt that succeeded: that socket is closed, not handed out.
  if (stop_requested()) {
    close_socket(s);
    fault("interrupted");
  }
  if (s == INVALID_SOCKET)
    fault("cannot connect to " + where.host + " port " + std::to_string(where.port) + ": " + why);
  if (!c.w) c.w = new Win32Conn;
  c.w->sock = s;
}

}  // namespace artpull::net
