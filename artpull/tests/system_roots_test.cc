// The system's trusted roots with OpenSSL: its bundle file and its hashed
// directory, which the fetcher reads only as far as a chain needs them,
// still trust a server beside ARTPULL_CAFILE and without it. OpenSSL names
// them by SSL_CERT_FILE and SSL_CERT_DIR, so each case lays out a system of
// its own.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace ft {

namespace {

// Where a certificate is put: the system's bundle, its hashed directory,
// ARTPULL_CAFILE.
struct Place {
  bool bundle = false, directory = false, ca_file = false;
};

struct RootsCase {
  const char* name;
  Place served;     // the server's own (self-signed) certificate
  Place unrelated;  // a certificate of no relation to it
  bool trusted;
};

const RootsCase kRoots[] = {
    {"InTheBundle", {.bundle = true}, {.bundle = true, .directory = true}, true},
    {"InTheDirectory", {.directory = true}, {.bundle = true, .directory = true}, true},
    {"InTheBundleBesideAnotherCaFile", {.bundle = true}, {.ca_file = true}, true},
    {"InTheDirectoryBesideAnotherCaFile", {.directory = true}, {.ca_file = true}, true},
    {"InTheCaFileWithoutABundle", {.ca_file = true}, {}, true},
    {"Nowhere", {}, {.bundle = true, .directory = true, .ca_file = true}, false},
    {"NoSystemAtAll", {}, {}, false},
};

void PrintTo(const RootsCase& c, std::ostream* os) {
  *os << c.name;
}

// The name the hashed directory gives a certificate: its subject's hash.
std::string hashed_name(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return "unreadable.0";
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  return name;
}

class SystemRoots : public ::testing::TestWithParam<RootsCase>, public Fetcher {
 protected:
  SystemRoots() : Fetcher(ft::program()) {}

  std::string bundle_, ca_file_;
  void place(const std::string& pem, const Place& where) {
    if (where.bundle) bundle_ += pem;
    if (where.directory) th::write_file(dir.a("certs/" + hashed_name(pem)), pem);
    if (where.ca_file) ca_file_ += pem;
  }
};

TEST_P(SystemRoots, AServerIsTrustedWhereverItsRootIs) {
  const RootsCase& c = GetParam();
  const Cert served = make_cert("IP:127.0.0.1");
  std::filesystem::create_directory(dir.a("certs"));
  place(served.cert, c.served);
  // Another subject: two roots of one subject would share their hashed name.
  const Cert other_ca = make_cert("DNS:fake.ca");
  place(make_cert("IP:127.0.0.1", {.issuer = &other_ca}).cert, c.unrelated);
  if (!bundle_.empty()) th::write_file(dir.a("bundle.pem"), bundle_);
  env["SSL_CERT_FILE"] = dir.a("bundle.pem");  // no such file: no bundle
  env["SSL_CERT_DIR"] = dir.a("certs");
  if (!ca_file_.empty()) trust(ca_file_);

  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = served.cert;
  o.tls_key = served.key;
  FakeServer srv(o);
  set_exchange("test.a\r\n");
  Outcome r = fetch("nntps://127.0.0.1:" + std::to_string(srv.port()));
  if (c.trusted) {
    EXPECT_EQ(r.status, artpull::kDone) << r.message;
    EXPECT_EQ(files(), numbered(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
  } else {
    EXPECT_EQ(r.status, artpull::kFailed);
    EXPECT_NE(r.message.find("the server's certificate is not trusted: self-signed certificate"),
              std::string::npos)
        << r.message;
    EXPECT_TRUE(srv.commands().empty());
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SystemRoots, ::testing::ValuesIn(kRoots),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ft
