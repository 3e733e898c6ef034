// Schannel TLS over the connection, and the waits, behind net.h. Sockets
// are non-blocking and every wait is a select() bounded by the deadline and
// cut into short slices, so that a console break is seen within one of them.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>
#define SECURITY_WIN32
// SCH_CREDENTIALS and its TLS_PARAMETERS, which name their ALPN ids in
// UNICODE_STRINGs.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
// After subauth.h:
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "artpull/certificate_win32.h"
#include "artpull/conn_win32.h"
#include "artpull/fault.h"
#include "artpull/net.h"
#include "artpull/stop.h"
#include "artpull/utf16_win32.h"

namespace artpull::net {

namespace {

std::string sec_text(SECURITY_STATUS st) {
  return error_text(static_cast<DWORD>(st));
}

SOCKET sock_of(const Conn& c) {
  return c.w ? c.w->sock : INVALID_SOCKET;
}

bool numeric_host(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// ---- raw transfers -------------------------------------------------------------------

long recv_raw(SOCKET s, char* buf, std::size_t cap) {
  const int n = ::recv(s, buf, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)), 0);
  if (n >= 0) return n;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return kWouldBlock;
  fault("reading from the server: " + error_text(static_cast<DWORD>(err)));
}

std::size_t send_raw(SOCKET s, const char* data, std::size_t n) {
  const int done = ::send(s, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  if (done >= 0) return static_cast<std::size_t>(done);
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return 0;
  fault("writing to the server: " + error_text(static_cast<DWORD>(err)));
}

// Sends all of `data` during the handshake, waiting as needed.
void send_fully(Conn& c, const char* data, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const std::size_t done = send_raw(c.w->sock, data, n);
    data += done;
    n -= done;
    if (done > 0) continue;
    const Wait w = wait(c, {.read = false, .write = true}, deadline);
    if (w == Wait::kTimedOut) fault("TLS handshake timed out");
    if (w == Wait::kInterrupted) fault("interrupted");
  }
}

// ---- TLS -----------------------------------------------------------------------------

// The chain and the name are checked here, after the handshake, against the
// system's roots and the CA file.
constexpr DWORD kCredFlags =
    SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

SECURITY_STATUS acquire(Win32Conn& w, void* auth) {
  wchar_t package[] = UNISP_NAME_W;
  TimeStamp expiry;
  return ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, auth, nullptr,
                                     nullptr, &w.cred, &expiry);
}

// Windows offers TLS 1.3 only through SCH_CREDENTIALS, which systems before
// Windows 10 1809 refuse; those get TLS 1.2 through SCHANNEL_CRED.
void acquire_credentials(Win32Conn& w) {
  TLS_PARAMETERS below_tls12{};
  below_tls12.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = kCredFlags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &below_tls12;
  SECURITY_STATUS st = acquire(w, &modern);
  if (st != SEC_E_OK) {
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    legacy.dwFlags = kCredFlags;
    st = acquire(w, &legacy);
  }
  if (st != SEC_E_OK) fault("TLS set-up failed: " + sec_text(st));
  w.have_cred = true;
}

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

void send_token(Conn& c, SecBuffer& token, Clock::time_point deadline) {
  if (token.cbBuffer > 0 && token.pvBuffer)
    send_fully(c, static_cast<const char*>(token.pvBuffer), token.cbBuffer, deadline);
  if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

// Reads more of the handshake from the server into w.enc.
void receive_more(Conn& c, Clock::time_point deadline) {
  char buf[16 * 1024];
  for (;;) {
    const long n = recv_raw(c.w->sock, buf, sizeof buf);
    if (n > 0) {
      c.w->enc.append(buf, static_cast<std::size_t>(n));
      return;
    }
    if (n == 0) fault("TLS handshake failed: the server closed the connection");
    const Wait w = wait(c, {.read = true, .write = false}, deadline);
    if (w == Wait::kTimedOut) fault("TLS handshake timed out");
    if (w == Wait::kInterrupted) fault("interrupted");
  }
}

void shake_hands(Conn& c, const std::wstring& target, Clock::time_point deadline) {
  Win32Conn& w = *c.w;
  w.target = target;
  std::wstring name = target;
  bool first = true;
  for (;;) {
    SecBuffer in_bufs[2] = {
        {static_cast<unsigned long>(w.enc.size()), SECBUFFER_TOKEN, w.enc.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
    SecBuffer out_bufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_bufs};
    unsigned long attrs = 0;
    TimeStamp expiry;
    const SECURITY_STATUS st = ::InitializeSecurityContextW(
        &w.cred, first ? nullptr : &w.ctx, name.empty() ? nullptr : name.data(), kContextFlags, 0,
        0, first ? nullptr : &in_desc, 0, first ? &w.ctx : nullptr, &out_desc, &attrs, &expiry);
    if (first && (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK)) w.have_ctx = true;
    first = false;
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      receive_more(c, deadline);
      continue;
    }
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
      if (out_bufs[0].pvBuffer) ::FreeContextBuffer(out_bufs[0].pvBuffer);
      fault("TLS handshake failed: " + sec_text(st));
    }
    send_token(c, out_bufs[0], deadline);
    // What the server sent beyond this step stays for the next.
    if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer > 0)
      w.enc.erase(0, w.enc.size() - in_bufs[1].cbBuffer);
    else
      w.enc.clear();
    if (st == SEC_E_OK) return;
    if (w.enc.empty()) receive_more(c, deadline);
  }
}

// The certificate the server showed, judged by certificate_win32.cc.
void check_server_certificate(Win32Conn& w, const std::string& host,
                              const std::string& extra_ca_pem) {
  const CERT_CONTEXT* server = nullptr;
  if (::QueryContextAttributesW(&w.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK)
    server = nullptr;
  check_certificate(server, host, extra_ca_pem);
}

void check_protocol(Win32Conn& w) {
  SecPkgContext_ConnectionInfo info{};
  if (::QueryContextAttributesW(&w.ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return;
  const DWORD old =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  if (info.dwProtocol & old)
    fault("TLS handshake failed: the server offers nothing newer than TLS 1.1");
  w.tls13 = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
}

// Sends a token of the context's own, without waiting: what the socket does
// not take now goes out before the next record.
void send_soon(Win32Conn& w, SecBuffer& token) {
  const char* data = static_cast<const char*>(token.pvBuffer);
  std::size_t n = token.pvBuffer ? token.cbBuffer : 0;
  if (w.sealed.empty())
    while (n > 0) {
      const std::size_t done = send_raw(w.sock, data, n);
      if (done == 0) break;
      data += done;
      n -= done;
    }
  w.sealed.append(data, n);
  if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
}

// A TLS 1.3 server's messages after the handshake (session tickets, a key
// update) stop the decryption until the context has taken them, as a
// handshake step, with what followed them; false while more is needed.
bool take_post_handshake(Win32Conn& w) {
  SecBuffer in_bufs[2] = {{static_cast<unsigned long>(w.enc.size()), SECBUFFER_TOKEN, w.enc.data()},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
  SecBuffer out_bufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_bufs};
  unsigned long attrs = 0;
  TimeStamp expiry;
  const SECURITY_STATUS st = ::InitializeSecurityContextW(
      &w.cred, &w.ctx, w.target.empty() ? nullptr : w.target.data(), kContextFlags, 0, 0, &in_desc,
      0, nullptr, &out_desc, &attrs, &expiry);
  if (st == SEC_E_INCOMPLETE_MESSAGE) return false;
  if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
    if (out_bufs[0].pvBuffer) ::FreeContextBuffer(out_bufs[0].pvBuffer);
    fault("reading from the server: " + sec_text(st));
  }
  send_soon(w, out_bufs[0]);
  if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer > 0)
    w.enc.erase(0, w.enc.size() - in_bufs[1].cbBuffer);
  else
    w.enc.clear();
  w.post_handshake = st == SEC_I_CONTINUE_NEEDED;
  return !w.post_handshake;
}

// Decrypts what can be decrypted of w.enc into w.plain; false when a whole
// record is still missing.
bool decrypt_some(Win32Conn& w) {
  while (!w.enc.empty()) {
    if (w.post_handshake && !take_post_handshake(w)) return false;
    SecBuffer bufs[4] = {{static_cast<unsigned long>(w.enc.size()), SECBUFFER_DATA, w.enc.data()},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    const SECURITY_STATUS st = ::DecryptMessage(&w.ctx, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (st == SEC_I_CONTEXT_EXPIRED) {
      w.closed = true;
      w.enc.clear();
      return true;
    }
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE)
      fault("reading from the server: " + sec_text(st));
    std::string extra;
    for (const SecBuffer& b : bufs) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
        w.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
        extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    }
    w.enc = std::move(extra);
    // A real renegotiation, of TLS 1.2, is not offered.
    if (st == SEC_I_RENEGOTIATE && !w.tls13)
      fault("reading from the server: the server asked to renegotiate, which is not supported");
    if (st == SEC_I_RENEGOTIATE) {
      w.post_handshake = true;
      if (!take_post_handshake(w)) return !w.plain.empty();
    }
    if (!w.plain.empty()) return true;
  }
  return false;
}

long tls_read(Conn& c, char* buf, std::size_t cap) {
  Win32Conn& w = *c.w;
  for (;;) {
    if (w.plain_pos < w.plain.size()) {
      const std::size_t n = std::min(cap, w.plain.size() - w.plain_pos);
      std::memcpy(buf, w.plain.data() + w.plain_pos, n);
      w.plain_pos += n;
      if (w.plain_pos == w.plain.size()) {
        w.plain.clear();
        w.plain_pos = 0;
      }
      return static_cast<long>(n);
    }
    if (w.closed) return 0;
    if (decrypt_some(w)) continue;
    char raw[16 * 1024 + 512];
    const long n = recv_raw(w.sock, raw, sizeof raw);
    if (n == kWouldBlock) return kWouldBlock;
    // The article stream ends with its own terminator, so a missing
    // close_notify cannot hide a cut; the end of the socket ends the stream.
    if (n == 0) return 0;
    w.enc.append(raw, static_cast<std::size_t>(n));
  }
}

// Pushes what is left of the last sealed record; true when none is left.
bool flush_sealed(Win32Conn& w) {
  while (w.sealed_sent < w.sealed.size()) {
    const std::size_t done =
        send_raw(w.sock, w.sealed.data() + w.sealed_sent, w.sealed.size() - w.sealed_sent);
    if (done == 0) return false;
    w.sealed_sent += done;
  }
  return true;
}

// A record once sealed must go out whole before any other; the plain bytes
// it carries count as written only then, so the caller offers them again
// until they are.
std::size_t tls_write(Conn& c, const char* data, std::size_t n) {
  Win32Conn& w = *c.w;
  if (w.sealed.empty()) {
    const std::size_t take = std::min<std::size_t>(n, w.sizes.cbMaximumMessage);
    w.sealed.assign(w.sizes.cbHeader + take + w.sizes.cbTrailer, '\0');
    std::memcpy(w.sealed.data() + w.sizes.cbHeader, data, take);
    SecBuffer bufs[4] = {
        {w.sizes.cbHeader, SECBUFFER_STREAM_HEADER, w.sealed.data()},
        {static_cast<unsigned long>(take), SECBUFFER_DATA, w.sealed.data() + w.sizes.cbHeader},
        {w.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, w.sealed.data() + w.sizes.cbHeader + take},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    const SECURITY_STATUS st = ::EncryptMessage(&w.ctx, 0, &desc, 0);
    if (st != SEC_E_OK) fault("writing to the server: " + sec_text(st));
    w.sealed.resize(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
    w.sealed_sent = 0;
    w.sealed_for = take;
  }
  // The caller offers the same bytes again after a 0, as it must.
  if (!flush_sealed(w)) return 0;
  const std::size_t done = w.sealed_for;
  w.sealed.clear();
  w.sealed_sent = w.sealed_for = 0;
  return done;
}

}  // namespace

Conn::~Conn() {
  if (!w) return;
  if (w->pipe != INVALID_HANDLE_VALUE) close_pipe(*w);
  if (w->sock_event != WSA_INVALID_EVENT) ::WSACloseEvent(w->sock_event);
  if (w->have_ctx) ::DeleteSecurityContext(&w->ctx);
  if (w->have_cred) ::FreeCredentialsHandle(&w->cred);
  close_socket(w->sock);
  delete w;
}

void start_tls(Conn& c, const std::string& host, const std::string& extra_ca_pem,
               Clock::time_point deadline) {
  Win32Conn& w = *c.w;
  acquire_credentials(w);
  // An address literal is sent as no server name; the policy checks it
  // against the certificate all the same.
  shake_hands(c, numeric_host(host) ? std::wstring() : text::utf16_of(host), deadline);
  check_protocol(w);
  check_server_certificate(w, host, extra_ca_pem);
  const SECURITY_STATUS st = ::QueryContextAttributesW(&w.ctx, SECPKG_ATTR_STREAM_SIZES, &w.sizes);
  if (st != SEC_E_OK) fault("TLS set-up failed: " + sec_text(st));
  // Application data that came with the last handshake message.
  decrypt_some(w);
}

TlsFacts tls_facts(const Conn& c) {
  TlsFacts facts;
  if (!c.w || !c.w->have_ctx) return facts;
  SecPkgContext_ConnectionInfo info{};
  if (::QueryContextAttributesW(&c.w->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT)
      facts.version = "TLSv1.3";
    else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT)
      facts.version = "TLSv1.2";
    else
      facts.version = "TLS (protocol " + std::to_string(info.dwProtocol) + ")";
  }
  const CERT_CONTEXT* cert = nullptr;
  if (::QueryContextAttributesW(&c.w->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) == SEC_E_OK &&
      cert) {
    wchar_t name[1024];
    if (::CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                         CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, name, 1024) > 1)
      facts.subject = text::utf8_of(name);
    ::CertFreeCertificateContext(cert);
  }
  return facts;
}

bool peer_is_loopback(const Conn& c) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (::getpeername(sock_of(c), reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

long read_some(Conn& c, char* buf, std::size_t cap) {
  c.read_wants_write = false;
  if (c.w->pipe != INVALID_HANDLE_VALUE) return pipe_read(*c.w, buf, cap);
  if (c.w->have_ctx) return tls_read(c, buf, cap);
  return recv_raw(c.w->sock, buf, cap);
}

std::size_t write_some(Conn& c, const char* data, std::size_t n) {
  if (c.w->pipe != INVALID_HANDLE_VALUE) return pipe_write(*c.w, data, n);
  if (c.w->have_ctx) return tls_write(c, data, n);
  return send_raw(c.w->sock, data, n);
}

bool has_buffered(const Conn& c) {
  return c.w && c.w->plain_pos < c.w->plain.size();
}

Wait wait(Conn& c, Interest interest, Clock::time_point deadline) {
  if (c.w->pipe != INVALID_HANDLE_VALUE) return wait_on_handles({&c}, {interest}, deadline);
  const SOCKET s = sock_of(c);
  for (;;) {
    if (stop_requested()) return Wait::kInterrupted;
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    left = std::min<std::chrono::microseconds>(left, kSlice);
    fd_set r, wr, ex;
    FD_ZERO(&r);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (interest.read) FD_SET(s, &r);
    if (interest.write) FD_SET(s, &wr);
    FD_SET(s, &ex);  // a connect that failed shows here
    timeval tv{static_cast<long>(left.count() / 1'000'000),
               static_cast<long>(left.count() % 1'000'000)};
    const int rc = ::select(0, &r, &wr, &ex, &tv);
    if (rc > 0) return Wait::kReady;
    if (rc < 0)
      fault("waiting for the server: " + error_text(static_cast<DWORD>(::WSAGetLastError())));
  }
}

}  // namespace artpull::net
