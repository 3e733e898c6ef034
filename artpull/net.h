// The connection to the news server: TCP, with TLS on it when asked, driven
// without blocking so that sending and receiving can overlap, and every wait
// bounded by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace artpull::net {

using Clock = std::chrono::steady_clock;

// The milliseconds left until `deadline` as poll takes them: rounded up, so
// that a wait never ends before it; 0 once it has passed; at most 1,000,000.
inline int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

struct Endpoint {
  std::string host;  // lower case; an IPv6 literal without brackets
  std::uint16_t port = 0;
  bool tls = false;
};

struct Win32Conn;  // the socket and the Schannel state of the Windows layer

struct Conn {
#ifdef _WIN32
  Win32Conn* w = nullptr;
#else
  int fd = -1;
  ssl_ctx_st* ctx = nullptr;
  ssl_st* tls = nullptr;
  bool read_ahead_short = false;  // what TLS read ahead ends in part of a record
  bool tcp = false;               // made by open(), not a keeper's local socket
#endif
  bool read_wants_write = false;  // the last TLS read needs the socket writable
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};

// Resolves and connects. Throws a Fault when that fails or the deadline passes.
void open(Conn& c, const Endpoint& where, Clock::time_point deadline);
// Shakes hands on the open connection and checks the server's certificate
// and name (or address) against the default trust store plus the
// certificates of `extra_ca_pem`. Throws a Fault when anything fails or the
// deadline passes.
void start_tls(Conn& c, const std::string& host, const std::string& extra_ca_pem,
               Clock::time_point deadline);
// What a TLS connection says of itself: its protocol version and the
// subject of the server's certificate; both empty without TLS.
struct TlsFacts {
  std::string version;
  std::string subject;
};
TlsFacts tls_facts(const Conn& c);
// The connection's far end is this machine (127.0.0.0/8, ::1).
bool peer_is_loopback(const Conn& c);

inline constexpr long kWouldBlock = -1;

// Bytes read (> 0), 0 at the end of the stream, or kWouldBlock.
long read_some(Conn& c, char* buf, std::size_t cap);
// Bytes written, 0 when the socket takes nothing now.
std::size_t write_some(Conn& c, const char* data, std::size_t n);
// Bytes the TLS layer already holds, readable without waiting.
bool has_buffered(const Conn& c);

enum class Wait { kReady, kTimedOut, kInterrupted };
// Which ways the connection is waited on.
struct Interest {
  bool read = false;
  bool write = false;
};
Wait wait(Conn& c, Interest interest, Clock::time_point deadline);

}  // namespace artpull::net
