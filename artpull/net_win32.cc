// Winsock 2 and Schannel behind net.h. Sockets are non-blocking and every
// wait is a select() bounded by the deadline and cut into short slices, so
// that a console break is seen within one of them.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>
#define SECURITY_WIN32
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

#include "artpull/fault.h"
#include "artpull/net.h"
#include "artpull/stop.h"
#include "artpull/utf16_win32.h"

namespace artpull::net {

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
  std::size_t sealed_for = 0;  // the plain bytes it carries
  bool closed = false;         // the server's close_notify came
};

namespace {

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of wininet.h, which the SSL policy takes.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID: the name is checked here instead.
constexpr DWORD kIgnoreName = 0x00001000;
constexpr auto kSlice = std::chrono::milliseconds(50);
bool g_winsock = false;

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n ? text::utf8_of(text) : "";
  if (text) ::LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  char hex[32];
  std::snprintf(hex, sizeof hex, "error 0x%08lx", static_cast<unsigned long>(code));
  return s.empty() ? hex : s + " (" + hex + ")";
}

std::string sec_text(SECURITY_STATUS st) {
  return error_text(static_cast<DWORD>(st));
}

void start_winsock() {
  if (g_winsock) return;
  WSADATA data;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
    fault("cannot start Winsock: " + error_text(static_cast<DWORD>(rc)));
  g_winsock = true;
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

// GetAddrInfoW blocks; the look-up runs on a thread of its own, and a
// time-out leaves it behind with its own copy of what it needs.
struct Lookup {
  std::wstring host, port;
  ADDRINFOW* result = nullptr;
  int rc = 0;
  std::atomic<int> refs{2};
};

DWORD WINAPI look_up(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  l->rc = ::GetAddrInfoW(l->host.c_str(), l->port.c_str(), &hints, &l->result);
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
  delete l;
  if (err != 0) {
    if (list) ::FreeAddrInfoW(list);
    fault("cannot look up " + where.host + ": " + error_text(static_cast<DWORD>(err)));
  }
  return list;
}

void close_socket(SOCKET& s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
  s = INVALID_SOCKET;
}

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

void acquire_credentials(Win32Conn& w) {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  // The chain and the name are checked here, after the handshake, against
  // the system's roots and the CA file.
  cred.dwFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  wchar_t package[] = UNISP_NAME_W;
  TimeStamp expiry;
  const SECURITY_STATUS st = ::AcquireCredentialsHandleW(
      nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &w.cred, &expiry);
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

HCERTSTORE store_of_pem(const std::string& pem) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) fault("TLS set-up failed: " + error_text(::GetLastError()));
  int added = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string one = pem.substr(at, stop + end.size() - at);
    at = stop;
    DWORD len = 0;
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr))
      continue;
    std::string der(len, '\0');
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()),
                                CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                &len, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), len,
                                           CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    fault("the CA file holds no certificate");
  }
  return store;
}

// The chain's root is one of the CA file's certificates.
bool root_is_in(const CERT_CHAIN_CONTEXT* chain, HCERTSTORE extra) {
  if (!extra || chain->cChain == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  if (simple->cElement == 0) return false;
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const CERT_CONTEXT* found =
      ::CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (!found) return false;
  ::CertFreeCertificateContext(found);
  return true;
}

// The address bytes of an IPv4 or IPv6 literal; empty for a name.
std::string address_bytes(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
    return std::string(reinterpret_cast<const char*>(&a4), sizeof a4);
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return std::string(reinterpret_cast<const char*>(&a6), sizeof a6);
  return {};
}

// The certificate names the address among its IP entries. Not every SSL
// policy compares addresses, so an address is always checked here.
bool names_address(const CERT_CONTEXT* cert, const std::string& bytes) {
  const CERT_EXTENSION* ext = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD len = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &len))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found =
        e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
        std::string(reinterpret_cast<const char*>(e.IPAddress.pbData), e.IPAddress.cbData) == bytes;
  }
  ::LocalFree(names);
  return found;
}

// The names a certificate is for: its DNS and IP entries, or else its
// subject's simple name.
std::string names_of(const CERT_CONTEXT* cert) {
  std::string names;
  auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
  const CERT_EXTENSION* ext = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* entries = nullptr;
  DWORD len = 0;
  if (ext &&
      ::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &entries, &len)) {
    for (DWORD i = 0; i < entries->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = entries->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        add(text::utf8_of(e.pwszDNSName));
      } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                 (e.IPAddress.cbData == 4 || e.IPAddress.cbData == 16)) {
        char shown[INET6_ADDRSTRLEN] = "";
        if (::inet_ntop(e.IPAddress.cbData == 4 ? AF_INET : AF_INET6, e.IPAddress.pbData, shown,
                        sizeof shown))
          add(shown);
      }
    }
    ::LocalFree(entries);
  }
  if (!names.empty()) return names;
  wchar_t simple[256] = L"";
  ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, simple, 256);
  return simple[0] ? text::utf8_of(simple) : "no name at all";
}

void refuse(const std::string& why) {
  fault("the server's certificate is not trusted: " + why);
}

// What the user can do about a chain that leads to no root known here.
std::string ca_hint(const std::string& extra_ca_pem) {
  return extra_ca_pem.empty() ? "; a private CA is given with ARTPULL_CAFILE"
                              : "; the CA file of ARTPULL_CAFILE does not hold its CA either";
}

// The server's chain, built against the system's roots with the CA file's
// certificates beside them, and the SSL policy with the name it was asked
// by. A root from the CA file is as trusted as a root of the system.
void check_certificate(Win32Conn& w, const std::string& host, const std::string& extra_ca_pem) {
  const CERT_CONTEXT* server = nullptr;
  SECURITY_STATUS st = ::QueryContextAttributesW(&w.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
  if (st != SEC_E_OK || !server) refuse("the server showed none");
  HCERTSTORE extra = extra_ca_pem.empty() ? nullptr : store_of_pem(extra_ca_pem);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // The server's intermediates come with it; the CA file's roots are added.
  HCERTSTORE both = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (both) {
    ::CertAddStoreToCollection(both, server->hCertStore, 0, 0);
    if (extra) ::CertAddStoreToCollection(both, extra, 0, 0);
  }
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  const BOOL built = ::CertGetCertificateChain(
      nullptr, server, nullptr, both ? both : server->hCertStore, &para, 0, nullptr, &chain);
  std::string why;
  if (!built) {
    why = "no chain: " + error_text(::GetLastError());
  } else {
    const DWORD errors = chain->TrustStatus.dwErrorStatus;
    const bool private_root = errors == CERT_TRUST_IS_UNTRUSTED_ROOT && root_is_in(chain, extra);
    std::wstring name = text::utf16_of(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    const std::string address = address_bytes(host);
    ssl.fdwChecks = (private_root ? kIgnoreUnknownCa : 0) | (address.empty() ? 0 : kIgnoreName);
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
      why = "the policy check failed: " + error_text(::GetLastError());
    else if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH))
      why = "it is for " + names_of(server) + ", not for " + host;
    else if (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT))
      why = error_text(status.dwError) + ca_hint(extra_ca_pem);
    else if (status.dwError != 0)
      why = error_text(status.dwError);
    else if (errors != 0 && !private_root)
      why = "the chain does not lead to a trusted root" + ca_hint(extra_ca_pem);
    else if (!address.empty() && !names_address(server, address))
      why = "it is for " + names_of(server) + ", not for " + host;
    ::CertFreeCertificateChain(chain);
  }
  if (both) ::CertCloseStore(both, 0);
  if (extra) ::CertCloseStore(extra, 0);
  ::CertFreeCertificateContext(server);
  if (!why.empty()) refuse(why);
}

void check_protocol(Win32Conn& w) {
  SecPkgContext_ConnectionInfo info{};
  if (::QueryContextAttributesW(&w.ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return;
  const DWORD old =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  if (info.dwProtocol & old)
    fault("TLS handshake failed: the server offers nothing newer than TLS 1.1");
}

// Decrypts what can be decrypted of w.enc into w.plain; false when a whole
// record is still missing.
bool decrypt_some(Win32Conn& w) {
  while (!w.enc.empty()) {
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
    // TLS 1.3 sends session tickets after the handshake; the context takes
    // them and the stream goes on. A real renegotiation is not offered.
    if (st == SEC_I_RENEGOTIATE)
      fault("reading from the server: the server asked to renegotiate, which is not supported");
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
  if (w->have_ctx) ::DeleteSecurityContext(&w->ctx);
  if (w->have_cred) ::FreeCredentialsHandle(&w->cred);
  close_socket(w->sock);
  delete w;
}

void open(Conn& c, const Endpoint& where, Clock::time_point deadline) {
  start_winsock();
  ADDRINFOW* list = resolve(where, deadline);
  std::string why = "no address";
  SOCKET s = INVALID_SOCKET;
  for (const ADDRINFOW* a = list; a && s == INVALID_SOCKET; a = a->ai_next)
    s = connect_one(a, deadline, why);
  ::FreeAddrInfoW(list);
  if (stop_requested()) {
    close_socket(s);
    fault("interrupted");
  }
  if (s == INVALID_SOCKET)
    fault("cannot connect to " + where.host + " port " + std::to_string(where.port) + ": " + why);
  if (!c.w) c.w = new Win32Conn;
  c.w->sock = s;
}

void start_tls(Conn& c, const std::string& host, const std::string& extra_ca_pem,
               Clock::time_point deadline) {
  Win32Conn& w = *c.w;
  acquire_credentials(w);
  // An address literal is sent as no server name; the policy checks it
  // against the certificate all the same.
  shake_hands(c, numeric_host(host) ? std::wstring() : text::utf16_of(host), deadline);
  check_protocol(w);
  check_certificate(w, host, extra_ca_pem);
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
  if (c.w->have_ctx) return tls_read(c, buf, cap);
  return recv_raw(c.w->sock, buf, cap);
}

std::size_t write_some(Conn& c, const char* data, std::size_t n) {
  if (c.w->have_ctx) return tls_write(c, data, n);
  return send_raw(c.w->sock, data, n);
}

bool has_buffered(const Conn& c) {
  return c.w && c.w->plain_pos < c.w->plain.size();
}

Wait wait(Conn& c, Interest interest, Clock::time_point deadline) {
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
