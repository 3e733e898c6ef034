// The Windows artpull.exe under Wine against the scripted server, which runs
// here as a native thread on loopback: the same flow over Winsock, Schannel
// and the Windows file calls. The certificate checks are the table of
// tls_test.cc, run here through Wine.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using ft::has_command;
using ft::numbered;
using ft::Outcome;

namespace {

// Wine's own settings from the caller, and a UTF-8 locale: Wine reads the
// environment's bytes in the locale's character set, and a name beyond
// ASCII must reach the program whole.
std::vector<std::pair<std::string, std::string>> wine_env() {
  std::vector<std::pair<std::string, std::string>> env{{"LC_ALL", "C.UTF-8"}};
  for (const char* k : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"})
    if (const char* v = std::getenv(k)) env.emplace_back(k, v);
  return env;
}

const ft::ProgramRunner kWine("Wine",
                              {.path = std::string(TOLVERA_WIN_BUILD) + "/artpull/artpull.exe",
                               .stdin_mode = th::StdinMode::kDevNull,
                               .timeout_ms = 60000,
                               .wine_run = TOLVERA_WINE_RUN,
                               .env = wine_env()});

}  // namespace

std::vector<const ft::Runner*> ft::tls_runners() {
  return {&kWine};
}

namespace {

class WineFetch : public ::testing::Test, public ft::Fetcher {
 protected:
  WineFetch() : Fetcher(kWine) {}
};

// ---- plain NNTP over Winsock, and the files ---------------------------------------

TEST_F(WineFetch, ArticlesArriveAsStoredInEitherLineEndAndTheMarkFollows) {
  for (const char* eol : {"\r\n", "\n"}) {
    FakeOptions o;
    o.eol = eol;
    o.articles = plain_articles(3, 6);
    o.articles[7] = kTricky;
    o.answer_430 = {5};
    o.articles.erase(5);
    FakeServer srv(o);
    set_exchange("2 test.a\r\n");
    Outcome r = fetch(srv.address());
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(files(), numbered(o.articles)) << "eol " << (eol[0] == '\r' ? "CRLF" : "LF");
    EXPECT_EQ(exchange(), "7 test.a\r\n");
    for (auto& [n, text] : o.articles) fs::remove(dir.w(std::to_string(n)));
  }
}

TEST_F(WineFetch, ExistingFilesAreNeverOverwrittenAndLeftOversAreRemoved) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  put("1", "mine");
  put("2.part", "left by a killed run");
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  auto got = files();
  EXPECT_EQ(got["1"], "mine");
  EXPECT_EQ(got["2"], o.articles[2]);
  EXPECT_EQ(got.count("2.part"), 0u);
  // Article 1 went under another name, never over the file that was there.
  std::size_t copies = 0;
  for (auto& [name, text] : got) copies += text == o.articles[1];
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(exchange(), "2 test.a\r\n");
}

TEST_F(WineFetch, ACutStreamKeepsTheCompleteArticlesAndTheirMark) {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  o.cut_in = 4;
  o.cut_after = 10;
  FakeServer srv(o);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files(), numbered(plain_articles(1, 3))) << r.message;
  EXPECT_EQ(exchange(), "3 test.a\r\n");
}

TEST_F(WineFetch, UnreachableServerLeavesTheLine) {
  std::string gone;
  {
    FakeServer srv(FakeOptions{});
    gone = srv.address();
  }
  set_exchange("4 test.a\r\n");
  Outcome r = fetch(gone);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.message.find("cannot connect"), std::string::npos) << r.message;
  EXPECT_EQ(exchange(), "4 test.a\r\n");
}

// Wine gives a file on its Unix drive a DACL made from the file's mode: the
// owner and Everyone (the group bits show in none of its entries), which is
// as far as the privacy check can be run here.
struct NetrcCase {
  const char* name;
  mode_t mode;
  const char* says;  // null: the login is sent
};

void PrintTo(const NetrcCase& c, std::ostream* os) {
  *os << c.name;
}

class WineNetrc : public WineFetch, public ::testing::WithParamInterface<NetrcCase> {};

TEST_P(WineNetrc, ALoginIsSentOnlyFromANetrcThatGrantsNothingToOthers) {
  const NetrcCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.user = "reader";
  o.password = "se cret";
  FakeServer srv(o);
  set_netrc("machine 127.0.0.1 login reader password \"se cret\"\n", c.mode);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(has_command(srv, "AUTHINFO PASS"), c.says == nullptr);
  if (!c.says) {
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(files(), numbered(o.articles));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    // The advice is Windows' own.
    EXPECT_NE(r.message.find("(icacls \""), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("chmod"), std::string::npos) << r.message;
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

const NetrcCase kNetrcs[] = {
    {"OwnerOnly", 0600, nullptr},
    {"ReadableByAll", 0644, "open to group or others"},
    {"ReadableByOthers", 0604, "open to group or others"},
};

INSTANTIATE_TEST_SUITE_P(Table, WineNetrc, ::testing::ValuesIn(kNetrcs),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings come through the C runtime's narrow environment, in the code
// page the manifest makes UTF-8: a login file beyond any ANSI code page is
// found by its name.
TEST_F(WineFetch, ALoginFileNamedBeyondTheAnsiCodePageIsFound) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.user = "reader";
  o.password = "secret";
  FakeServer srv(o);
  const std::string netrc = dir.a("netrc-\xc3\xbc\xce\xb1\xe2\x82\xac.txt");
  th::write_file(netrc, "machine 127.0.0.1 login reader password secret\n", 0600);
  env["ARTPULL_NETRC"] = runner.setting_path(netrc);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_TRUE(has_command(srv, "AUTHINFO PASS"));
  EXPECT_EQ(files(), numbered(o.articles));
}

// The first words of each flight of commands: those sent together before
// the server answered any of them.
std::vector<std::string> flight_heads(FakeServer& s) {
  std::vector<std::string> heads;
  for (const auto& flight : s.flights()) {
    std::string words;
    for (const std::string& c : flight)
      words += (words.empty() ? "" : " ") + c.substr(0, c.find(' '));
    heads.push_back(words);
  }
  return heads;
}

// Without a keeper each call for a group with nothing new connects:
// the greeting, the capabilities (on a connection that may turn to TLS) and
// GROUP with the first requests are each waited for, QUIT is not.
TEST_F(WineFetch, AQuietGroupCostsTheSameFlightsAsOnPosix) {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  o.capabilities = {"VERSION 2", "READER"};
  FakeServer srv(o);
  set_exchange("5 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(exchange(), "5 test.a\r\n");
  EXPECT_EQ(
      flight_heads(srv),
      (std::vector<std::string>{"CAPABILITIES", "GROUP ARTICLE ARTICLE ARTICLE ARTICLE", "QUIT"}));
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.quits_unwaited(), 1);
}

// ---- rules and the server check under Windows --------------------------------------

// The patterns of a rules file go through the Windows build's own regular
// expressions: any case by default, case counting with "c", a keep that
// saves what a kill matched. The kill log names each killed one.
TEST_F(WineFetch, RulesKillByPatternAndTheMarkPassesEveryArticle) {
  FakeOptions o;
  const char* subjects[] = {"hello", "CHEAP pills", "Re: cheap pills are a scam", "Cheap Pills",
                            "news"};
  for (std::uint64_t n = 1; n <= 5; ++n)
    o.articles[n] = std::string("Subject: ") + subjects[n - 1] +
                    "\nFrom: a@example.invalid\nMessage-ID: <m" + std::to_string(n) +
                    "@x>\n\nbody " + std::to_string(n) + "\n";
  o.capabilities = {"VERSION 2", "READER", "OVER"};
  FakeServer srv(o);
  th::write_file(dir.a("rules.txt"),
                 "* kill Subject /cheap pills/\r\n* keep Subject /^Re:/\r\n"
                 "* kill Subject /^Cheap P/c\r\n");
  env["ARTPULL_TLS"] = "off";
  env["ARTPULL_RULES"] = runner.setting_path(dir.a("rules.txt"));
  env["ARTPULL_KILL_LOG"] = runner.setting_path(dir.a("kill.log"));
  set_exchange("0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  // A Windows console program's text lines end in CR LF.
  EXPECT_EQ(r.message, "test.a: 3 articles, 2 killed, mark 5\r\n");
  std::map<std::uint64_t, std::string> kept = o.articles;
  kept.erase(2);
  kept.erase(4);
  EXPECT_EQ(files(), numbered(kept));
  EXPECT_EQ(exchange(), "5 test.a\r\n");
  const std::string log = th::read_file(dir.a("kill.log")).value_or("");
  EXPECT_NE(log.find("test.a\t2\t<m2@x>\t"), std::string::npos) << log;
  EXPECT_NE(log.find("test.a\t4\t<m4@x>\t"), std::string::npos) << log;
}

TEST_F(WineFetch, TheCheckSaysWhatAFetchWouldMeetAndFetchesNothing) {
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.capabilities = {"VERSION 2", "READER", "OVER"};
  FakeServer srv(o);
  env["ARTPULL_TLS"] = "off";
  const Outcome r = call({"--check", srv.address()});
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_NE(r.output.find("capabilities: VERSION 2, READER, OVER\r\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("a fetch would work"), std::string::npos) << r.output;
  for (const std::string& cmd : srv.commands()) EXPECT_FALSE(cmd.starts_with("GROUP")) << cmd;
  EXPECT_EQ(files(), (std::map<std::string, std::string>{}));
}

// ---- TLS through Schannel ----------------------------------------------------------

// Windows offers TLS 1.3 where it has it; a server of either version alone
// is met with what it offers.
class WineTlsVersion : public WineFetch, public ::testing::WithParamInterface<int> {};

TEST_P(WineTlsVersion, AServerOfOneVersionOnlyIsMet) {
  Cert cert = make_cert("IP:127.0.0.1");
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  o.tls_version = GetParam();
  FakeServer srv(o);
  trust(cert.cert);
  set_exchange("test.a\r\n");
  Outcome r = fetch("nntps://127.0.0.1:" + std::to_string(srv.port()));
  // Wine 8's Schannel takes SCH_CREDENTIALS but never offers TLS 1.3 (the
  // server answers with a protocol_version alert, SEC_E_INTERNAL_ERROR).
  if (GetParam() == TLS1_3_VERSION && r.message.find("error 0x80090304") != std::string::npos)
    GTEST_SKIP() << "this Wine offers no TLS 1.3: " << r.message;
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(files(), numbered(o.articles));
  EXPECT_EQ(exchange(), "2 test.a\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, WineTlsVersion, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) {
                           return std::string(info.param == TLS1_3_VERSION ? "Tls13" : "Tls12");
                         });

// ---- the keeper --------------------------------------------------------------------

// The keepers started for `srv`, by the server argument on their command
// line; each Windows process is a process here too.
std::vector<pid_t> keepers_of(const FakeServer& srv) {
  std::vector<pid_t> pids;
  const std::string server = "127.0.0.1:" + std::to_string(srv.port());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--keeper") != std::string::npos && cmdline.find(server) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// Kills them and waits, with a generous deadline, until they are gone.
void end_keepers_of(const FakeServer& srv) {
  for (pid_t pid : keepers_of(srv)) ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!keepers_of(srv).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(keepers_of(srv).empty());
}

struct KeptCall {
  int server;  // 0 or 1
  ft::Env env;
};

struct SharingCase {
  const char* name;
  std::vector<KeptCall> calls;
  int connections_first, connections_second;
};

void PrintTo(const SharingCase& c, std::ostream* os) {
  *os << c.name;
}

class WineKeeper : public WineFetch, public ::testing::WithParamInterface<SharingCase> {};

// The keeper makes a connection of its own, so the first call of an
// identity costs the server two; every later call within the idle time none.
TEST_P(WineKeeper, CallsOfOneIdentityShareTheKeepersConnectionAndNoOtherJoinsIt) {
  const SharingCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  FakeServer first(o), second(o);
  set_exchange("5 test.a\r\n");
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    env["ARTPULL_KEEP"] = "60";
    for (const auto& [k, v] : c.calls[i].env) env[k] = v;
    Outcome r = fetch((c.calls[i].server == 0 ? first : second).address());
    EXPECT_EQ(r.status, 0) << "call " << i << ": " << r.message;
    EXPECT_EQ(exchange(), "5 test.a\r\n") << "call " << i;
  }
  EXPECT_EQ(first.connections(), c.connections_first);
  EXPECT_EQ(second.connections(), c.connections_second);
  end_keepers_of(first);
  end_keepers_of(second);
}

const ft::Env kNoKeeper{{"ARTPULL_KEEP", "0"}};
const ft::Env kTlsTry{{"ARTPULL_TLS", "try"}}, kTlsOff{{"ARTPULL_TLS", "off"}};

INSTANTIATE_TEST_SUITE_P(
    Table, WineKeeper,
    ::testing::Values(
        SharingCase{"SameServer", {{0, {}}, {0, {}}, {0, {}}}, 2, 0},
        SharingCase{"KeeperOff", {{0, kNoKeeper}, {0, kNoKeeper}, {0, kNoKeeper}}, 3, 0},
        SharingCase{"OtherPort", {{0, {}}, {1, {}}, {0, {}}, {1, {}}}, 2, 2},
        SharingCase{"OtherTlsMode", {{0, kTlsTry}, {0, kTlsOff}, {0, kTlsOff}}, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WineFetch, AKeeperThatIsGoneCostsADirectConnectionAndNothingElse) {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  FakeServer srv(o);
  set_exchange("3 test.a\r\n");
  env["ARTPULL_KEEP"] = "60";
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  ASSERT_FALSE(keepers_of(srv).empty());
  end_keepers_of(srv);
  set_exchange("3 test.a\r\n");
  for (auto& [name, text] : files()) fs::remove(dir.w(name));
  r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(exchange(), "5 test.a\r\n");
  EXPECT_EQ(files(), numbered({{4, o.articles[4]}, {5, o.articles[5]}}));
  // The first call's, the dead keeper's and the second call's own; and the
  // new keeper's, unless the system has not yet taken down the dead
  // keeper's pipe when the second call looks for it (it then starts none).
  EXPECT_GE(srv.connections(), 3);
  EXPECT_LE(srv.connections(), 4);
  end_keepers_of(srv);
}

// The keeper stands in the system's directory: a CA file named relative to
// the call's directory must still be the one it trusts, or it cannot
// connect and the next call finds no keeper.
TEST_F(WineFetch, AKeeperTrustsTheCaFileNamedRelativeToTheCall) {
  Cert cert = make_cert("IP:127.0.0.1");
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  FakeServer srv(o);
  trust(cert.cert);
  std::string relative = fs::relative(dir.a(ft::kCaFile), dir.w("")).string();
  std::replace(relative.begin(), relative.end(), '/', '\\');
  env["ARTPULL_CAFILE"] = relative;
  env["ARTPULL_KEEP"] = "60";
  const std::string server = "nntps://127.0.0.1:" + std::to_string(srv.port());
  for (int call = 0; call < 2; ++call) {
    set_exchange("2 test.a\r\n");
    Outcome r = fetch(server);
    EXPECT_EQ(r.status, 0) << "call " << call << ": " << r.message;
    EXPECT_EQ(keepers_of(srv).size(), 1u) << "call " << call;
  }
  // The first call's own connection and the keeper's; the second joined.
  EXPECT_EQ(srv.connections(), 2);
  end_keepers_of(srv);
}

// The round trips of a quiet group: the flights of a call through the
// keeper are those of two calls less those of one.
TEST_F(WineFetch, AQuietGroupThroughTheKeeperCostsOneFlight) {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  o.capabilities = {"VERSION 2", "READER"};
  env["ARTPULL_KEEP"] = "60";
  std::size_t flights[2] = {};
  for (int calls : {1, 2}) {
    FakeServer srv(o);
    for (int i = 0; i < calls; ++i) {
      set_exchange("5 test.a\r\n");
      Outcome r = fetch(srv.address());
      EXPECT_EQ(r.status, 0) << r.message;
    }
    end_keepers_of(srv);
    flights[calls - 1] = srv.flights().size();
    if (calls == 2)
      for (const auto& h : flight_heads(srv)) std::printf("flight: %s\n", h.c_str());
  }
  std::printf("quiet group through the keeper: %zu flight(s)\n", flights[1] - flights[0]);
  EXPECT_EQ(flights[1] - flights[0], 1u);
}

}  // namespace
