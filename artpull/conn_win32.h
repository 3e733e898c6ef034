// What the Windows layer's files share of a connection: its socket and
// Schannel state.
#pragma once

#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <chrono>
#include <string>
#include <vector>

#include "artpull/net.h"

namespace artpull::net {

// Waits are cut into slices this long, so that a console break is seen
// within one of them.
inline constexpr auto kSlice = std::chrono::milliseconds(50);

struct Win32Conn {
  SOCKET sock = INVALID_SOCKET;
  bool have_cred = false, have_ctx = false;
  CredHandle cred{};
  CtxtHandle ctx{};
  SecPkgContext_StreamSizes sizes{};
  std::string enc;    // received bytes not yet decrypted
  std::string plain;  // decrypted bytes not yet read
  std::size_t plain_pos = 0;
  std::string sealed;  // an encrypted record not yet wholly sent
  std::size_t sealed_sent = 0;
  std::size_t sealed_for = 0;   // the plain bytes it carries
  bool closed = false;          // the server's close_notify came
  bool tls13 = false;           // the protocol agreed on is TLS 1.3
  bool post_handshake = false;  // a handshake message after the handshake is being taken
  std::wstring target;          // the server name the handshake was made for
  // A keeper's named pipe in place of the socket: reads and writes are
  // overlapped, one of each at a time; what a read brought and the reader
  // has not taken waits in `plain`.
  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED reading{}, writing{};
  bool read_pending = false, write_pending = false;
  std::string read_buf, write_buf;
  WSAEVENT sock_event = WSA_INVALID_EVENT;  // the keeper's wait on its server socket
};

// A connection over a keeper's pipe, taking `pipe`; its events made.
Win32Conn* pipe_conn(HANDLE pipe);

// Until `a` or `b` can go on as asked, or the deadline; each a socket or a
// pipe connection.
Wait wait_either(Conn& a, Interest for_a, Conn& b, Interest for_b, Clock::time_point deadline);

void close_socket(SOCKET& s);

// The pipe side of read_some, write_some, the destructor and wait.
long pipe_read(Win32Conn& w, char* buf, std::size_t cap);
std::size_t pipe_write(Win32Conn& w, const char* data, std::size_t n);
void close_pipe(Win32Conn& w);
Wait wait_on_handles(std::vector<Conn*> conns, std::vector<Interest> interests,
                     Clock::time_point deadline);

}  // namespace artpull::net
