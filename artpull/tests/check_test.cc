// artpull --check against the scripted server: what it says it found, and
// its status, for each way a session can open or fail; it fetches nothing.
#include "artpull/check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using artpull::TlsUse;

namespace {

std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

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

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, SaysWhatAFetchWouldMeetAndFetchesNothing) {
  const CheckCase& c = GetParam();
  char tmpl[] = "/tmp/artpull-check.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  static const Cert cert = make_cert("IP:127.0.0.1");
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.capabilities = c.capabilities;
  artpull::Settings settings;
  settings.timeout = std::chrono::seconds(10);
  settings.keep = std::chrono::seconds(0);
  settings.tls = TlsUse::kOff;
  settings.netrc = (dir / "netrc").string();
  if (c.starttls) {
    o.tls_cert = cert.cert;
    o.tls_key = cert.key;
    o.implicit_tls = false;
    o.capabilities.push_back("STARTTLS");
    settings.tls = TlsUse::kRequire;
    settings.ca_file = (dir / "ca.pem").string();
    spit(settings.ca_file, cert.cert);
  }
  if (c.password) {
    o.user = "reader";
    o.password = "se cret";
    o.login_for_articles_only = c.login_for_articles_only;
    spit(settings.netrc,
         std::string("machine 127.0.0.1 login reader password \"") + c.password + "\"\n");
    ::chmod(settings.netrc.c_str(), 0600);
  }
  FakeServer srv(o);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(artpull::check(srv.address(), settings, out, err), c.status);
  const std::string said = read_all(out), complaint = read_all(err);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < said.size(); at = said.find('\n', at) + 1)
    lines.push_back(said.substr(at, said.find('\n', at) - at));
  ASSERT_EQ(lines.size(), c.said.size()) << said << complaint;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(c.said[i])) << lines[i] << "\n" << complaint;
  for (const std::string& cmd : srv.commands()) {
    EXPECT_FALSE(cmd.starts_with("ARTICLE") || cmd.starts_with("GROUP")) << cmd;
  }
  fs::remove_all(dir);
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
