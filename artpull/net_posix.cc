// Sockets, poll and OpenSSL behind net.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "artpull/fault.h"
#include "artpull/net.h"
#include "artpull/net_seam.h"
#include "artpull/stop.h"
#include "artpull/stop_posix.h"

namespace artpull::net {
namespace {

// Large enough for a burst of articles between two looks at the socket.
constexpr int kTlsReadAhead = 128 * 1024;

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string tls_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no details";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool numeric_host(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Name look-ups can take long; the asynchronous form lets the deadline hold.
// The request lives on past a time-out, when the resolver may still use it.
addrinfo* resolve(const Endpoint& where, Clock::time_point deadline) {
  static addrinfo hints;
  static gaicb request;
  static std::string host, port;
  hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  host = where.host;
  port = std::to_string(where.port);
  if (numeric_host(host)) {
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) fault("cannot use the address " + host + ": " + gai_strerror(rc));
    return list;
  }
  request = {};
  request.ar_name = host.c_str();
  request.ar_service = port.c_str();
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    fault("cannot look up " + host + ": " + gai_strerror(rc));
  for (;;) {
    int rc = gai_error(&request);
    if (rc == 0) return request.ar_result;
    if (rc != EAI_INPROGRESS) fault("cannot look up " + host + ": " + gai_strerror(rc));
    if (stop_requested()) fault("interrupted");
    int ms = ms_until(deadline);
    if (ms == 0) {
      gai_cancel(&request);
      fault("looking up " + host + " timed out");
    }
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
    const gaicb* waiting[] = {&request};
    const sigset_t* open_to_stops = stop_wait_mask();
    sigset_t old;
    if (open_to_stops) pthread_sigmask(SIG_SETMASK, open_to_stops, &old);
    gai_suspend(waiting, 1, &ts);
    if (open_to_stops) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

int connect_one(const addrinfo* a, Clock::time_point deadline, std::string& why) {
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    why = errno_text(errno);
    return -1;
  }
  int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    why = errno_text(errno);
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    Conn probe;
    probe.fd = fd;
    Wait w = wait(probe, {.read = false, .write = true}, deadline);
    probe.fd = -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (w == Wait::kTimedOut)
      err = ETIMEDOUT;
    else if (w == Wait::kInterrupted)
      err = EINTR;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      err = errno;
    if (err != 0) {
      why = err == ETIMEDOUT ? "timed out" : errno_text(err);
      ::close(fd);
      return -1;
    }
  }
  // Requests are small and pipelined: none of them should wait for an ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Stands in for the system's bundle file until a chain names a root that
// nothing else holds; then reads the whole bundle into the store once.
// Like OpenSSL's own look-ups it lends what it finds: the store keeps the
// reference, and the caller takes one of its own.
int root_from_bundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                     X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  static char read_once;
  if (!X509_LOOKUP_get_method_data(lookup)) {
    X509_LOOKUP_set_method_data(lookup, &read_once);
    const char* bundle = secure_getenv(X509_get_default_cert_file_env());
    X509_load_cert_crl_file(lookup, bundle ? bundle : X509_get_default_cert_file(),
                            X509_FILETYPE_PEM);
    ERR_clear_error();  // no bundle is no root, as OpenSSL's default paths take it
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* root = held ? X509_OBJECT_get0_X509(held) : nullptr;
  const bool lent = root && X509_OBJECT_set1_X509(found, root) == 1;
  X509_STORE_unlock(store);
  if (lent) X509_free(root);
  return lent ? 1 : 0;
}

// The system's roots, as OpenSSL's default paths name them, but read only
// as far as a chain needs them: parsing the whole bundle costs tens of
// milliseconds per connection, while the hashed directory reads the one
// root asked for, and a root from ARTPULL_CAFILE is found before either.
bool trust_system(SSL_CTX* ctx) {
  static X509_LOOKUP_METHOD* const bundle = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system bundle, read when first needed");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, root_from_bundle);
    return m;
  }();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!dir || !bundle || !X509_STORE_add_lookup(store, bundle)) return false;
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return true;
}

void trust_extra(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) return;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) fault("TLS set-up failed: " + tls_error_text());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  BIO_free(b);
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) fault("the CA file holds no certificate");
}

// The names a certificate is for: its DNS and IP entries, or else its
// common name.
std::string names_of(X509* cert) {
  std::string names;
  auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
  auto* entries =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(entries, i);
    if (n->type == GEN_DNS) {
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                      static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                    sizeof text))
        add(text);
    }
  }
  if (entries) GENERAL_NAMES_free(entries);
  if (!names.empty()) return names;
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "no name at all";
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                     static_cast<std::size_t>(ASN1_STRING_length(cn)));
}

enum class CaFile { kNone, kGiven };

// A failed handshake keeps no peer certificate: the server's own names are
// taken while its chain is checked, into the string the handshake points to.
int note_leaf_names(int ok, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* tls =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* names = tls ? static_cast<std::string*>(SSL_get_app_data(tls)) : nullptr;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (names && names->empty() && leaf) *names = names_of(leaf);
  return ok;
}

// What the user can do about it: a certificate for other names is the
// server's or the server argument's matter; a chain that leads to no root
// known here wants the private CA.
std::string why_untrusted(long verified, const std::string& leaf_names, const std::string& host,
                          CaFile ca_file) {
  const std::string said = X509_verify_cert_error_string(verified);
  switch (verified) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (leaf_names.empty()) return said;
      return "it is for " + leaf_names + ", not for " + host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return said + (ca_file == CaFile::kNone
                         ? "; a private CA is given with ARTPULL_CAFILE"
                         : "; the CA file of ARTPULL_CAFILE does not hold its CA either");
    default:
      return said;
  }
}

// An article stream comes as many small records. OpenSSL's own read-ahead
// moves whatever it holds to the front of its buffer before each record,
// which on a large buffer costs more than the decryption; a buffer beneath
// it instead takes the records in a few reads of the socket and hands each
// one over by a single copy. Writes go to the socket as they are made.
bool attach_socket(Conn& c) {
  BIO* in = BIO_new(BIO_f_buffer());
  BIO* socket_in = BIO_new_socket(c.fd, BIO_NOCLOSE);
  BIO* out = BIO_new_socket(c.fd, BIO_NOCLOSE);
  int input_buffer = 0;  // sizes the buffer reads go through, not writes
  if (!in || !socket_in || !out ||
      BIO_ctrl(in, BIO_C_SET_BUFF_SIZE, kTlsReadAhead, &input_buffer) != 1) {
    BIO_free(in);
    BIO_free(socket_in);
    BIO_free(out);
    return false;
  }
  SSL_set_bio(c.tls, BIO_push(in, socket_in), out);
  return true;
}

}  // namespace

void start_tls(Conn& c, const std::string& host, const std::string& extra_ca_pem,
               Clock::time_point deadline) {
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) fault("TLS set-up failed: " + tls_error_text());
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, note_leaf_names);
  SSL_CTX_set_mode(c.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The article stream ends with its own terminator, so a missing
  // close_notify cannot hide a cut; treat it as the end of the stream.
  SSL_CTX_set_options(c.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!trust_system(c.ctx))
    fault("cannot load the system's trusted certificates: " + tls_error_text());
  trust_extra(c.ctx, extra_ca_pem);
  c.tls = SSL_new(c.ctx);
  if (!c.tls || !attach_socket(c)) fault("TLS set-up failed: " + tls_error_text());
  if (!numeric_host(host) && SSL_set_tlsext_host_name(c.tls, host.c_str()) != 1)
    fault("TLS set-up failed: " + tls_error_text());
  // An address literal is checked against the certificate's IP entries.
  X509_VERIFY_PARAM* param = SSL_get0_param(c.tls);
  int named = numeric_host(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (named != 1) fault("TLS set-up failed: " + tls_error_text());
  std::string leaf_names;
  SSL_set_app_data(c.tls, &leaf_names);
  struct Unpoint {
    SSL* tls;
    ~Unpoint() { SSL_set_app_data(tls, nullptr); }
  } unpoint{c.tls};
  for (;;) {
    int rc = SSL_connect(c.tls);
    if (rc == 1) return;
    int e = SSL_get_error(c.tls, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      Wait w =
          wait(c, {.read = e == SSL_ERROR_WANT_READ, .write = e == SSL_ERROR_WANT_WRITE}, deadline);
      if (w == Wait::kTimedOut) fault("TLS handshake timed out");
      if (w == Wait::kInterrupted) fault("interrupted");
      continue;
    }
    long verified = SSL_get_verify_result(c.tls);
    if (verified != X509_V_OK)
      fault("the server's certificate is not trusted: " +
            why_untrusted(verified, leaf_names, host,
                          extra_ca_pem.empty() ? CaFile::kNone : CaFile::kGiven));
    fault("TLS handshake failed: " + tls_error_text());
  }
}

namespace {

long receive(Conn& c, char* buf, std::size_t cap) {
  c.read_wants_write = false;
  if (c.tls) {
    std::size_t n = 0;
    int rc = SSL_read_ex(c.tls, buf, cap, &n);
    c.read_ahead_short = false;
    if (rc == 1) return static_cast<long>(n);
    switch (SSL_get_error(c.tls, rc)) {
      case SSL_ERROR_WANT_READ:
        c.read_ahead_short = true;
        return kWouldBlock;
      case SSL_ERROR_WANT_WRITE:
        c.read_wants_write = true;
        return kWouldBlock;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (errno == 0) return 0;
        fault("reading from the server: " + errno_text(errno));
      default:
        fault("reading from the server: " + tls_error_text());
    }
  }
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, cap, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    fault("reading from the server: " + errno_text(errno));
  }
}

}  // namespace

Conn::~Conn() {
  if (tls) SSL_free(tls);
  if (ctx) SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
}

void open(Conn& c, const Endpoint& where, Clock::time_point deadline) {
  addrinfo* list = resolve(where, deadline);
  std::string why = "no address";
  for (const addrinfo* a = list; a && c.fd < 0; a = a->ai_next)
    c.fd = connect_one(a, deadline, why);
  freeaddrinfo(list);
  if (stop_requested()) fault("interrupted");
  if (c.fd < 0)
    fault("cannot connect to " + where.host + " port " + std::to_string(where.port) + ": " + why);
  c.tcp = true;
}

#ifdef ARTPULL_NET_SEAM
bool g_peer_is_remote = false;
#endif

TlsFacts tls_facts(const Conn& c) {
  TlsFacts facts;
  if (!c.tls) return facts;
  facts.version = SSL_get_version(c.tls);
  X509* cert = SSL_get1_peer_certificate(c.tls);
  if (!cert) return facts;
  BIO* out = BIO_new(BIO_s_mem());
  if (out && X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    if (n > 0) facts.subject.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(out);
  X509_free(cert);
  return facts;
}

bool peer_is_loopback(const Conn& c) {
  if (g_peer_is_remote) return false;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(c.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// A server that leaves Nagle's algorithm on holds the rest of an answer
// until its first segment is acknowledged; delayed acknowledgements would
// make that tens of milliseconds per answer. Linux drops quick-ack mode on
// its own, so it is asked for again after every read of the socket; a TLS
// read served from what was read ahead took nothing from the socket.
void ack_at_once(const Conn& c) {
  if (!c.tcp) return;  // a keeper's local socket has no delayed acks
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

std::uint64_t socket_bytes_read(const Conn& c) {
  return c.tls ? BIO_number_read(BIO_next(SSL_get_rbio(c.tls))) : 0;
}

long read_some(Conn& c, char* buf, std::size_t cap) {
  const std::uint64_t before = socket_bytes_read(c);
  long n = receive(c, buf, cap);
  if (c.tls ? socket_bytes_read(c) != before : n > 0) ack_at_once(c);
  return n;
}

std::size_t write_some(Conn& c, const char* data, std::size_t n) {
  if (c.tls) {
    std::size_t done = 0;
    int rc = SSL_write_ex(c.tls, data, n, &done);
    if (rc == 1) return done;
    int e = SSL_get_error(c.tls, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    if (e == SSL_ERROR_SYSCALL && errno != 0) fault("writing to the server: " + errno_text(errno));
    fault("writing to the server: " + tls_error_text());
  }
  for (;;) {
    ssize_t done = ::send(c.fd, data, n, MSG_NOSIGNAL);
    if (done >= 0) return static_cast<std::size_t>(done);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    fault("writing to the server: " + errno_text(errno));
  }
}

// Records read ahead, in OpenSSL or in the buffer beneath it, do not wake a
// poll of the socket, so they count as buffered until a read finds only
// part of one left.
bool has_buffered(const Conn& c) {
  if (!c.tls) return false;
  if (SSL_pending(c.tls) > 0) return true;
  if (c.read_ahead_short) return false;
  return SSL_has_pending(c.tls) == 1 ||
         BIO_ctrl(SSL_get_rbio(c.tls), BIO_CTRL_PENDING, 0, nullptr) > 0;
}

Wait wait(Conn& c, Interest interest, Clock::time_point deadline) {
  pollfd p{c.fd, static_cast<short>((interest.read ? POLLIN : 0) | (interest.write ? POLLOUT : 0)),
           0};
  for (;;) {
    if (stop_requested()) return Wait::kInterrupted;
    int ms = ms_until(deadline);
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
    // The stop signals are blocked except inside ppoll, so none is lost
    // between the check above and the wait.
    int rc = ::ppoll(&p, 1, &ts, stop_wait_mask());
    if (rc > 0) return Wait::kReady;
    if (rc == 0) {
      if (ms_until(deadline) == 0) return Wait::kTimedOut;
      continue;
    }
    if (errno != EINTR) fault("waiting for the server: " + errno_text(errno));
  }
}

}  // namespace artpull::net
