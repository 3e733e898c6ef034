// artpull --check against the scripted server: what it says it found, and
// its status, for each way a session can open or fail; it fetches nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace {

using ft::Outcome;

struct CheckCase {
  const char* name;
  bool starttls;
  const char* password;  // the server wants "reader" / "se cret"; null: no login
  bool login_for_articles_only;
  std::vector<std::string> capabilities;
  int status;
  std::vector<std::string> said;  // lines of the output, each a prefix
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

// --check is the program's own (its main), so the program is what is run.
class Check : public ::testing::TestWithParam<CheckCase>, public ft::Fetcher {
 protected:
  Check() : Fetcher(ft::program()) {
    env["ARTPULL_TIMEOUT"] = "10";
    env["ARTPULL_TLS"] = "off";
  }
};

TEST_P(Check, SaysWhatAFetchWouldMeetAndFetchesNothing) {
  const CheckCase& c = GetParam();
  static const Cert cert = make_cert("IP:127.0.0.1");
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.capabilities = c.capabilities;
  if (c.starttls) {
    o.tls_cert = cert.cert;
    o.tls_key = cert.key;
    o.implicit_tls = false;
    o.capabilities.push_back("STARTTLS");
    env["ARTPULL_TLS"] = "require";
    trust(cert.cert);
  }
  if (c.password) {
    o.user = "reader";
    o.password = "se cret";
    o.login_for_articles_only = c.login_for_articles_only;
    set_netrc(std::string("machine 127.0.0.1 login reader password \"") + c.password + "\"\n",
              0600);
  }
  FakeServer srv(o);
  const Outcome r = call({"--check", srv.address()});
  EXPECT_EQ(r.status, c.status);
  const std::string& said = r.output;
  const std::string& complaint = r.message;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < said.size(); at = said.find('\n', at) + 1)
    lines.push_back(said.substr(at, said.find('\n', at) - at));
  ASSERT_EQ(lines.size(), c.said.size()) << said << complaint;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(c.said[i])) << lines[i] << "\n" << complaint;
  for (const std::string& cmd : srv.commands()) {
    EXPECT_FALSE(cmd.starts_with("ARTICLE") || cmd.starts_with("GROUP")) << cmd;
  }
  EXPECT_EQ(files(), (std::map<std::string, std::string>{}));
}

const std::vector<std::string> kOver = {"VERSION 2", "READER", "OVER", "AUTHINFO USER"};
const char kFields[] =
    "overview: OVER; fields Subject: From: Date: Message-ID: References: :bytes :lines Xref:full";

INSTANTIATE_TEST_SUITE_P(
    Table, Check,
    ::testing::Values(
        CheckCase{
            "Plain",
            false,
            nullptr,
            false,
            kOver,
            artpull::kDone,
            {"server: 127.0.0.1:", "tls: none (ARTPULL_TLS=off)", "greeting: 200 fake news ready",
             "login: none asked for", "capabilities: VERSION 2, READER, OVER, AUTHINFO USER",
             kFields, "a fetch would work"}},
        CheckCase{"StartTlsAndALoginAsked",
                  true,
                  "se cret",
                  false,
                  kOver,
                  artpull::kDone,
                  {"server: 127.0.0.1:", "tls: TLSv1.3, certificate subject CN=fake news (checked)",
                   "greeting: 200", "login: accepted for reader (the server asked for it)",
                   "capabilities: VERSION 2, READER, OVER, AUTHINFO USER", kFields,
                   "a fetch would work"}},
        CheckCase{"ALoginOfferedIsTriedBeforeItIsAsked",
                  false,
                  "se cret",
                  true,
                  kOver,
                  artpull::kDone,
                  {"server: ", "tls: none", "greeting: ",
                   "login: accepted for reader (offered; the server has not asked for one yet)",
                   "capabilities: ", kFields, "a fetch would work"}},
        CheckCase{"AWrongLoginFails",
                  false,
                  "wrong",
                  false,
                  kOver,
                  artpull::kFailed,
                  {"server: ", "tls: none", "greeting: ", "a fetch would fail"}},
        CheckCase{"NoOver",
                  false,
                  nullptr,
                  false,
                  {"VERSION 2", "READER"},
                  artpull::kDone,
                  {"server: ", "tls: none", "greeting: ", "login: none asked for",
                   "capabilities: VERSION 2, READER",
                   "overview: no OVER listed: rules read XOVER, or HEAD where it is none",
                   "a fetch would work"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
