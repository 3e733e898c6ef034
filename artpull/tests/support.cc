/*
 * Gives the fetcher's tests their files, articles, certificates and child processes. Certificates
 * are built in memory with OpenSSL and handed on as PEM text, so an issuer passes from one
 * make_cert call to the next as a Cert and is parsed again there. The table of certificate cases
 * builds on that through two helpers, one for self-signed roots and one for leaves of a CA. A
 * program begun by start_program has to be collected by its parent, which finish_in_time does.
 */
#include "artpull/tests/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// A file that cannot be opened reads as an empty string, just as an empty file does. Binary mode
// keeps every CR as it is.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

const std::string kTricky =
    "Subject: dots\nMessage-ID: <t@fake>\n\n.\n..\n...\n.leading dot\n"
    "a line with a CR\r inside\n\nlast line\n";

// Both ends are included: 1 to 2 gives two articles, and a `from` above `to` gives none.
std::map<std::uint64_t, std::string> plain_articles(std::uint64_t from, std::uint64_t to) {
  std::map<std::uint64_t, std::string> m;
  for (auto n = from; n <= to; ++n)
    m[n] = "Subject: article " + std::to_string(n) + "\n\nbody of " + std::to_string(n) + "\n";
  return m;
}

namespace {

// Whether both numbers of the certificate's ECDSA signature take all 32
// bytes. Wine's crypt32 rejects a valid signature in which either has a
// leading zero byte (one signature in 128) as TRUST_E_CERT_SIGNATURE;
// OpenSSL verifies it.
bool full_width_signature(const X509* x) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, x);
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  // The parser moves the pointer it is given, so it gets the local `der`; the certificate still
  // owns the bytes.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  if (!sig) return false;
  // BN_num_bytes leaves out leading zero bytes: a number below 2^248 counts as 31 or fewer and
  // fails the test.
  const bool full =
      BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

}  // namespace

namespace {

// Parses without a password. The caller owns the object returned, which is null if the PEM cannot
// be read.
template <typename Read>
auto from_pem(const std::string& pem, Read read) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto* x = read(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

}  // namespace

Cert make_cert(const char* san) {
  return make_cert(san, CertShape{});
}

Cert make_cert(const char* san, const CertShape& shape) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = shape.issuer ? from_pem(shape.issuer->cert, PEM_read_bio_X509) : nullptr;
  // For a self-signed certificate this is the same pointer as `key`, not a second reference, which
  // is why the cleanup compares the two before freeing.
  EVP_PKEY* signer = shape.issuer ? from_pem(shape.issuer->key, PEM_read_bio_PrivateKey) : key;
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), shape.issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(x), shape.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(x), shape.valid_to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The name belongs to the certificate and is changed in place. A leaf's subject differs from the
  // "fake news" of a root, so its issuer and subject differ and it does not look self-signed.
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(shape.issuer ? "fake leaf" : "fake news"), -1, -1, 0);
  X509_set_issuer_name(x, ca ? X509_get_subject_name(ca) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, ca ? ca : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> extensions = {
      {NID_subject_alt_name, san},
      {NID_basic_constraints, shape.issuer ? "critical,CA:FALSE" : "critical,CA:TRUE"}};
  if (shape.usage) extensions.emplace_back(NID_ext_key_usage, shape.usage);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Each signing draws a new nonce, so a new signature.
  do X509_sign(x, signer, EVP_sha256());
  while (!full_width_signature(x));
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // `data` points into the BIO's own memory, so the bytes are copied out before the BIO is
    // freed.
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  // The key handed out is the certificate's own, never its issuer's: a server needs it to prove
  // that it holds the certificate.
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
           PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
         })};
  X509_free(x);
  if (ca) X509_free(ca);
  if (signer != key) EVP_PKEY_free(signer);
  EVP_PKEY_free(key);
  return c;
}

namespace {

constexpr long kHour = 3600;
constexpr const char* kHere = "IP:127.0.0.1";

CertCase::Made own_root(CertShape shape, const char* san = kHere) {
  const Cert c = make_cert(san, shape);
  return {.served = c, .trusted = c.cert};
}

// `ca` lives only as long as this call, which is enough because make_cert uses the issuer pointer
// only while it runs. A null `trusted` is tested before it is made into a string, and leaves the
// client nothing to trust.
CertCase::Made issued(CertShape leaf, const char* trusted) {
  const Cert ca = make_cert("DNS:fake.ca");
  leaf.issuer = &ca;
  const Cert c = make_cert(kHere, leaf);
  return {.served = c, .trusted = trusted && std::string(trusted) == "ca" ? ca.cert : ""};
}

}  // namespace

// Each row holds a function, so its certificate is made when the case runs and its validity counts
// from then. Where two things are wrong, the row fixes which is reported: a missing root before
// expiry, and a wrong name before expiry.
const std::vector<CertCase> kCertCases = {
    {"IssuedByTheGivenCa", [] { return issued({}, "ca"); }, nullptr},
    {"Expired", [] { return own_root({.valid_from = -2 * kHour, .valid_to = -kHour}); },
     "certificate has expired"},
    {"NotYetValid", [] { return own_root({.valid_from = kHour, .valid_to = 2 * kHour}); },
     "certificate is not yet valid"},
    {"SelfSigned",
     [] {
       CertCase::Made m = own_root({});
       m.trusted.clear();
       return m;
     },
     "self-signed certificate; a private CA is given with ARTPULL_CAFILE"},
    {"SelfSignedBesideAnotherCa",
     [] {
       CertCase::Made m = own_root({});
       // Has the same subject and address as the served certificate but a new key, so a match by
       // name alone would not do.
       m.trusted = make_cert(kHere).cert;
       return m;
     },
     "self-signed certificate; the CA file of ARTPULL_CAFILE does not hold its CA either"},
    {"ExpiredAndUntrusted",
     [] {
       CertCase::Made m = own_root({.valid_from = -2 * kHour, .valid_to = -kHour});
       m.trusted.clear();
       return m;
     },
     "self-signed certificate; a private CA is given with ARTPULL_CAFILE"},
    {"ForClientsOnly", [] { return own_root({.usage = "clientAuth"}); },
     "unsuitable certificate purpose"},
    {"IssuedByAnUnknownCa", [] { return issued({}, nullptr); },
     "unable to get local issuer certificate; a private CA is given with ARTPULL_CAFILE"},
    {"ExpiredUnderTheGivenCa",
     [] { return issued({.valid_from = -2 * kHour, .valid_to = -kHour}, "ca"); },
     "certificate has expired"},
    {"ExpiredForAnotherName",
     [] { return own_root({.valid_from = -2 * kHour, .valid_to = -kHour}, "DNS:news.example"); },
     "it is for news.example, not for 127.0.0.1"},
};

void PrintTo(const CertCase& c, std::ostream* os) {
  *os << c.name;
}

int finish_in_time(pid_t pid, std::chrono::seconds cap) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + cap;
  // waitpid gives 0 while the child runs, so the loop polls every 5 ms and looks at the clock only
  // after finding it still running.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start_program(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                    std::vector<std::string> env, const std::string& input,
                    const std::string& output) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::setsid();
    ::dup2(::open(input.c_str(), O_RDONLY), 0);
    // Opened once and duplicated, so both outputs share one file position and keep the order in
    // which they were written.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Comes after the opens: relative `input` and `output` paths start from the caller's
    // directory, a relative program path from `dir`. Status 99 means the directory could not be
    // entered, 98 that the program could not be run. _exit keeps the child from running the test
    // process's exit handlers.
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(98);
  }
  return pid;
}
