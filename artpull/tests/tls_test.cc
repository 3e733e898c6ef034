// The server's certificate and name, checked by both TLS back ends against
// one table: OpenSSL in the POSIX build, Schannel in the Windows build
// under Wine. Each test binary runs the table through its own runners. A
// refused certificate is named by its reason, in the same words by both
// back ends.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace ft {

namespace {

enum class Validity { kNow, kExpired, kNotYet };
enum class Issuer { kItself, kCa };  // its own root, or a leaf of a CA made for it

// The certificate the server shows.
struct Served {
  const char* san = "IP:127.0.0.1";
  Validity validity = Validity::kNow;
  const char* usage = nullptr;  // extended key usage; none: any
  Issuer issuer = Issuer::kItself;
};

// What is given as ARTPULL_CAFILE: the served certificate itself, the CA
// that issued it, a certificate of no relation to it, or nothing.
enum class Trust { kServed, kIssuer, kAnother, kNothing };
enum class Start { kImplicit, kStartTls };  // nntps, or STARTTLS with ARTPULL_TLS=require

struct TlsCase {
  const char* name;
  Served served;
  Trust trust;
  const char* host;  // as the server argument names it
  Start start;
  // What follows "not trusted: " in the refusal (null: the fetch succeeds),
  // the same in the words of either back end.
  const char* says = nullptr;
};

constexpr char kNotTrusted[] = "the server's certificate is not trusted: ";
constexpr char kCaHint[] = "; a private CA is given with ARTPULL_CAFILE";
constexpr char kSelfSigned[] = "self-signed certificate; a private CA is given with ARTPULL_CAFILE";
constexpr char kHere[] = "nntps://127.0.0.1";
constexpr char kExpired[] = "certificate has expired";

constexpr Served kAddress{};
constexpr Served kLocalhost{.san = "DNS:localhost"};
constexpr Served kElsewhere{.san = "DNS:news.example"};
constexpr Served kOtherAddress{.san = "IP:127.0.0.2"};
constexpr Served kOthers{.san = "DNS:news.example,DNS:*.example,IP:::2"};
constexpr Served kStale{.validity = Validity::kExpired};
constexpr Served kEarly{.validity = Validity::kNotYet};
constexpr Served kForClients{.usage = "clientAuth"};
constexpr Served kLeaf{.issuer = Issuer::kCa};
constexpr Served kStaleLeaf{.validity = Validity::kExpired, .issuer = Issuer::kCa};
constexpr Served kStaleElsewhere{.san = "DNS:news.example", .validity = Validity::kExpired};

using enum Trust;
using enum Start;
const TlsCase kTls[] = {
    {"Address", kAddress, kServed, kHere, kImplicit},
    {"Name", kLocalhost, kServed, "nntps://localhost", kImplicit},
    {"NameInCapitals", kLocalhost, kServed, "NNTPS://LOCALHOST", kImplicit},
    {"StartTls", kAddress, kServed, "127.0.0.1", kStartTls},
    {"Untrusted", kAddress, kNothing, kHere, kImplicit, kSelfSigned},
    {"StartTlsUntrusted", kAddress, kNothing, "127.0.0.1", kStartTls, kSelfSigned},
    {"WrongName", kElsewhere, kServed, "nntps://localhost", kImplicit,
     "it is for news.example, not for localhost"},
    {"WrongNameForAnAddress", kElsewhere, kServed, kHere, kImplicit,
     "it is for news.example, not for 127.0.0.1"},
    {"WrongAddress", kOtherAddress, kServed, kHere, kImplicit,
     "it is for 127.0.0.2, not for 127.0.0.1"},
    {"WrongNames", kOthers, kServed, "nntps://localhost", kImplicit,
     "it is for news.example, *.example, ::2, not for localhost"},
    {"IssuedByTheGivenCa", kLeaf, kIssuer, kHere, kImplicit},
    {"Expired", kStale, kServed, kHere, kImplicit, kExpired},
    {"NotYetValid", kEarly, kServed, kHere, kImplicit, "certificate is not yet valid"},
    {"SelfSigned", kAddress, kNothing, kHere, kImplicit, kSelfSigned},
    {"SelfSignedBesideAnotherCa", kAddress, kAnother, kHere, kImplicit,
     "self-signed certificate; the CA file of ARTPULL_CAFILE does not hold its CA either"},
    {"ExpiredAndUntrusted", kStale, kNothing, kHere, kImplicit, kSelfSigned},
    {"ForClientsOnly", kForClients, kServed, kHere, kImplicit, "unsuitable certificate purpose"},
    {"IssuedByAnUnknownCa", kLeaf, kNothing, kHere, kImplicit,
     "unable to get local issuer certificate; a private CA is given with ARTPULL_CAFILE"},
    {"ExpiredUnderTheGivenCa", kStaleLeaf, kIssuer, kHere, kImplicit, kExpired},
    {"ExpiredForAnotherName", kStaleElsewhere, kServed, kHere, kImplicit,
     "it is for news.example, not for 127.0.0.1"},
};

void PrintTo(const TlsCase& c, std::ostream* os) {
  *os << c.name;
}

// The served certificate of a row, and the PEM it gives as ARTPULL_CAFILE
// (empty: none).
struct Made {
  Cert served;
  std::string trusted{};
};

Made make(const Served& s, Trust trust) {
  constexpr long kHour = 3600;
  CertShape shape;
  if (s.validity == Validity::kExpired) shape = {.valid_from = -2 * kHour, .valid_to = -kHour};
  if (s.validity == Validity::kNotYet) shape = {.valid_from = kHour, .valid_to = 2 * kHour};
  shape.usage = s.usage;
  const Cert ca = make_cert("DNS:fake.ca");
  if (s.issuer == Issuer::kCa) shape.issuer = &ca;
  Made m{.served = make_cert(s.san, shape)};
  switch (trust) {
    case kServed:
      m.trusted = m.served.cert;
      break;
    case kIssuer:
      m.trusted = ca.cert;
      break;
    case kAnother:
      m.trusted = make_cert("IP:127.0.0.1").cert;
      break;
    case kNothing:
      break;
  }
  return m;
}

using TlsParam = std::tuple<const Runner*, TlsCase>;

class Tls : public ::testing::TestWithParam<TlsParam>, public Fetcher {
 protected:
  Tls() : Fetcher(*std::get<0>(GetParam())) {}
};

TEST_P(Tls, TheChainAndTheNameAreChecked) {
  const TlsCase& c = std::get<1>(GetParam());
  const Made made = make(c.served, c.trust);
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = made.served.cert;
  o.tls_key = made.served.key;
  if (c.start == kStartTls) {
    o.implicit_tls = false;
    o.capabilities = {"VERSION 2", "READER", "STARTTLS"};
    env["ARTPULL_TLS"] = "require";
  }
  FakeServer srv(o);
  if (!made.trusted.empty()) trust(made.trusted);
  set_exchange("test.a\r\n");
  Outcome r = fetch(std::string(c.host) + ":" + std::to_string(srv.port()));
  if (!c.says) {
    EXPECT_EQ(r.status, artpull::kDone) << r.message;
    EXPECT_EQ(files(), numbered(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
    return;
  }
  EXPECT_EQ(r.status, artpull::kFailed);
  EXPECT_NE(r.message.find(kNotTrusted + std::string(c.says)), std::string::npos) << r.message;
  // A chain that leads to nothing trusted names the way out.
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
