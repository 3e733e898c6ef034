// The server's certificate and name, checked by both TLS back ends against
// one table: OpenSSL in the POSIX build, Schannel in the Windows build
// under Wine. Each test binary runs the table through its own runners.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace ft {

namespace {

enum class Trust { kCaFile, kNothing };     // the certificate given as ARTPULL_CAFILE, or not
enum class Start { kImplicit, kStartTls };  // nntps, or STARTTLS with ARTPULL_TLS=require

struct TlsCase {
  const char* name;
  const char* san;
  const char* host;  // as the server argument names it
  Trust trust;
  Start start;
  // What follows "not trusted: " in the refusal (null: the fetch succeeds),
  // and where OpenSSL says more than that, all it says.
  const char* says = nullptr;
  const char* openssl_says = nullptr;
};

constexpr char kNotTrusted[] = "the server's certificate is not trusted: ";
constexpr char kCaHint[] = "; a private CA is given with ARTPULL_CAFILE";
constexpr char kSelfSigned[] = "self-signed certificate; a private CA is given with ARTPULL_CAFILE";

using enum Trust;
using enum Start;
const TlsCase kTls[] = {
    {"Address", "IP:127.0.0.1", "nntps://127.0.0.1", kCaFile, kImplicit},
    {"Name", "DNS:localhost", "nntps://localhost", kCaFile, kImplicit},
    {"NameInCapitals", "DNS:localhost", "NNTPS://LOCALHOST", kCaFile, kImplicit},
    {"StartTls", "IP:127.0.0.1", "127.0.0.1", kCaFile, kStartTls},
    {"Untrusted", "IP:127.0.0.1", "nntps://127.0.0.1", kNothing, kImplicit, "", kSelfSigned},
    {"StartTlsUntrusted", "IP:127.0.0.1", "127.0.0.1", kNothing, kStartTls, "", kSelfSigned},
    {"WrongName", "DNS:news.example", "nntps://localhost", kCaFile, kImplicit,
     "it is for news.example, not for localhost"},
    {"WrongNameForAnAddress", "DNS:news.example", "nntps://127.0.0.1", kCaFile, kImplicit,
     "it is for news.example, not for 127.0.0.1"},
    {"WrongAddress", "IP:127.0.0.2", "nntps://127.0.0.1", kCaFile, kImplicit,
     "it is for 127.0.0.2, not for 127.0.0.1"},
    {"WrongNames", "DNS:news.example,DNS:*.example,IP:::2", "nntps://localhost", kCaFile, kImplicit,
     "it is for news.example, *.example, ::2, not for localhost"},
};

void PrintTo(const TlsCase& c, std::ostream* os) {
  *os << c.name;
}

using TlsParam = std::tuple<const Runner*, TlsCase>;

class Tls : public ::testing::TestWithParam<TlsParam>, public Fetcher {
 protected:
  Tls() : Fetcher(*std::get<0>(GetParam())) {}
};

TEST_P(Tls, TheChainAndTheNameAreChecked) {
  const TlsCase& c = std::get<1>(GetParam());
  Cert cert = make_cert(c.san);
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  if (c.start == kStartTls) {
    o.implicit_tls = false;
    o.capabilities = {"VERSION 2", "READER", "STARTTLS"};
    env["ARTPULL_TLS"] = "require";
  }
  FakeServer srv(o);
  if (c.trust == kCaFile) trust(cert.cert);
  set_exchange("test.a\r\n");
  Outcome r = fetch(std::string(c.host) + ":" + std::to_string(srv.port()));
  if (!c.says) {
    EXPECT_EQ(r.status, artpull::kDone) << r.message;
    EXPECT_EQ(files(), numbered(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
    return;
  }
  EXPECT_EQ(r.status, artpull::kFailed);
  const bool openssl = tls_back_end(runner) == TlsBackEnd::kOpenSsl;
  const std::string says =
      kNotTrusted + std::string(openssl && c.openssl_says ? c.openssl_says : c.says);
  EXPECT_NE(r.message.find(says), std::string::npos) << r.message;
  // Each back end words a chain it cannot follow in its own way, and then
  // names the way out.
  if (c.trust == kNothing) {
    EXPECT_NE(r.message.find(kCaHint), std::string::npos) << r.message;
  }
  EXPECT_FALSE(has_command(srv, "GROUP"));
  if (c.start == kImplicit) {
    EXPECT_TRUE(srv.commands().empty());
  }
  EXPECT_EQ(exchange(), "test.a\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Tls,
                         ::testing::Combine(::testing::ValuesIn(tls_runners()),
                                            ::testing::ValuesIn(kTls)),
                         [](const auto& info) {
                           return std::get<0>(info.param)->name() + std::get<1>(info.param).name;
                         });

}  // namespace

}  // namespace ft
