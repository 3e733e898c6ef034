// The Windows artpull.exe under Wine against the scripted server, which runs
// here as a native thread on loopback: the same flow over Winsock, Schannel
// and the Windows file calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kArtpull = std::string(TOLVERA_WIN_BUILD) + "/artpull/artpull.exe";

struct Outcome {
  int status = -1;
  std::string message;
};

class WineFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/artpull-wine.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_["ARTPULL_TIMEOUT"] = "20";
    env_["ARTPULL_WINDOW"] = "4";
    env_["ARTPULL_KEEP"] = "0";  // the keeper's own tests ask for one
    env_["ARTPULL_NETRC"] = "Z:" + (dir_ / "netrc.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // artpull.exe SERVER GROUP in the work directory, through the Wine wrapper.
  Outcome fetch(const std::string& server, const std::string& group = "test.a") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ARTPULL_", 0) != 0) env_text.push_back(*e);
    for (auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string wine = TOLVERA_WINE_RUN, exe = kArtpull;
    std::string s = server, g = group;
    char* argv[] = {wine.data(), exe.data(), s.data(), g.data(), nullptr};
    const fs::path err = dir_.parent_path() / (dir_.filename().string() + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome o;
    if (posix_spawn(&pid, wine.c_str(), &fa, nullptr, argv, envp.data()) != 0) return o;
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.message = slurp(err);
    fs::remove(err);
    return o;
  }

  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> m;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != "group.id" && name != "netrc.txt" && name != "ca.pem") m[name] = slurp(e.path());
    }
    return m;
  }
  std::map<std::string, std::string> expect_files(const std::map<std::uint64_t, std::string>& a) {
    std::map<std::string, std::string> m;
    for (auto& [n, text] : a) m[std::to_string(n)] = text;
    return m;
  }
  std::string exchange() { return slurp(dir_ / "group.id"); }
  void set_exchange(const std::string& bytes) { spit(dir_ / "group.id", bytes); }
  void trust(const std::string& pem) {
    spit(dir_ / "ca.pem", pem);
    env_["ARTPULL_CAFILE"] = "Z:" + (dir_ / "ca.pem").string();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

bool has_command(FakeServer& s, const std::string& prefix) {
  for (auto& c : s.commands())
    if (c.starts_with(prefix)) return true;
  return false;
}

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
    EXPECT_EQ(files(), expect_files(o.articles)) << "eol " << (eol[0] == '\r' ? "CRLF" : "LF");
    EXPECT_EQ(exchange(), "7 test.a\r\n");
    for (auto& [n, text] : o.articles) fs::remove(dir_ / std::to_string(n));
  }
}

TEST_F(WineFetch, ExistingFilesAreNeverOverwrittenAndLeftOversAreRemoved) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  spit(dir_ / "1", "mine");
  spit(dir_ / "2.part", "left by a killed run");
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
  auto want = plain_articles(1, 3);
  EXPECT_EQ(files(), expect_files(want)) << r.message;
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
  spit(dir_ / "netrc.txt", "machine 127.0.0.1 login reader password \"se cret\"\n");
  ::chmod((dir_ / "netrc.txt").c_str(), c.mode);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(has_command(srv, "AUTHINFO PASS"), c.says == nullptr);
  if (!c.says) {
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(files(), expect_files(o.articles));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    // The advice is Windows' own.
    EXPECT_NE(r.message.find("(icacls \""), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("chmod"), std::string::npos) << r.message;
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WineNetrc,
    ::testing::Values(NetrcCase{"OwnerOnly", 0600, nullptr},
                      NetrcCase{"ReadableByAll", 0644, "open to group or others"},
                      NetrcCase{"ReadableByOthers", 0604, "open to group or others"}),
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
  const std::string name = "netrc-\xc3\xbc\xce\xb1\xe2\x82\xac.txt";
  spit(dir_ / name, "machine 127.0.0.1 login reader password secret\n");
  ::chmod((dir_ / name).c_str(), 0600);
  env_["ARTPULL_NETRC"] = "Z:" + (dir_ / name).string();
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_TRUE(has_command(srv, "AUTHINFO PASS"));
  fs::remove(dir_ / name);
  EXPECT_EQ(files(), expect_files(o.articles));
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

// ---- TLS through Schannel ----------------------------------------------------------

struct TlsCase {
  const char* name;
  const char* san;
  const char* host;
  bool trust;        // the certificate given as ARTPULL_CAFILE
  bool starttls;     // STARTTLS on a plain connection instead of nntps
  const char* says;  // null: the fetch succeeds
};

void PrintTo(const TlsCase& c, std::ostream* os) {
  *os << c.name;
}

class WineTls : public WineFetch, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(WineTls, TheChainAndTheNameAreChecked) {
  const TlsCase& c = GetParam();
  Cert cert = make_cert(c.san);
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  if (c.starttls) {
    o.implicit_tls = false;
    o.capabilities = {"VERSION 2", "READER", "STARTTLS"};
    env_["ARTPULL_TLS"] = "require";
  }
  FakeServer srv(o);
  if (c.trust) trust(cert.cert);
  set_exchange("test.a\r\n");
  Outcome r = fetch(std::string(c.host) + ":" + std::to_string(srv.port()));
  if (!c.says) {
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(files(), expect_files(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_FALSE(has_command(srv, "GROUP"));
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WineTls,
    ::testing::Values(
        TlsCase{"Address", "IP:127.0.0.1", "nntps://127.0.0.1", true, false, nullptr},
        TlsCase{"Name", "DNS:localhost", "nntps://localhost", true, false, nullptr},
        TlsCase{"StartTls", "IP:127.0.0.1", "127.0.0.1", true, true, nullptr},
        TlsCase{"Untrusted", "IP:127.0.0.1", "nntps://127.0.0.1", false, false, "not trusted"},
        TlsCase{"WrongName", "DNS:news.example", "nntps://localhost", true, false, "not trusted"},
        TlsCase{"WrongAddress", "IP:127.0.0.2", "nntps://127.0.0.1", true, false, "not trusted"},
        TlsCase{"StartTlsUntrusted", "IP:127.0.0.1", "127.0.0.1", false, true, "not trusted"}),
    [](const auto& info) { return std::string(info.param.name); });

class WineCertReason : public WineFetch, public ::testing::WithParamInterface<CertCase> {};

// The same certificates as the POSIX build's table, refused for the same
// reasons in the same words.
TEST_P(WineCertReason, ARefusedCertificateNamesItsReason) {
  const CertCase& c = GetParam();
  const CertCase::Made made = c.make();
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = made.served.cert;
  o.tls_key = made.served.key;
  FakeServer srv(o);
  if (!made.trusted.empty()) trust(made.trusted);
  set_exchange("test.a\r\n");
  Outcome r = fetch("nntps://127.0.0.1:" + std::to_string(srv.port()));
  if (!c.says) {
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(files(), expect_files(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(std::string("the server's certificate is not trusted: ") + c.says),
              std::string::npos)
        << r.message;
    EXPECT_FALSE(has_command(srv, "GROUP"));
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WineCertReason, ::testing::ValuesIn(kCertCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(files(), expect_files(o.articles));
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
    std::string cmdline = slurp(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--keeper") != std::string::npos && cmdline.find(server) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

void end_keepers_of(const FakeServer& srv) {
  for (pid_t pid : keepers_of(srv)) ::kill(pid, SIGKILL);
}

struct KeptCall {
  int server;  // 0 or 1
  std::map<std::string, std::string> env;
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
    env_["ARTPULL_KEEP"] = "60";
    for (const auto& [k, v] : c.calls[i].env) env_[k] = v;
    Outcome r = fetch((c.calls[i].server == 0 ? first : second).address());
    EXPECT_EQ(r.status, 0) << "call " << i << ": " << r.message;
    EXPECT_EQ(exchange(), "5 test.a\r\n") << "call " << i;
  }
  EXPECT_EQ(first.connections(), c.connections_first);
  EXPECT_EQ(second.connections(), c.connections_second);
  end_keepers_of(first);
  end_keepers_of(second);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WineKeeper,
    ::testing::Values(SharingCase{"SameServer", {{0, {}}, {0, {}}, {0, {}}}, 2, 0},
                      SharingCase{"KeeperOff",
                                  {{0, {{"ARTPULL_KEEP", "0"}}},
                                   {0, {{"ARTPULL_KEEP", "0"}}},
                                   {0, {{"ARTPULL_KEEP", "0"}}}},
                                  3,
                                  0},
                      SharingCase{"OtherPort", {{0, {}}, {1, {}}, {0, {}}, {1, {}}}, 2, 2},
                      SharingCase{"OtherTlsMode",
                                  {{0, {{"ARTPULL_TLS", "try"}}},
                                   {0, {{"ARTPULL_TLS", "off"}}},
                                   {0, {{"ARTPULL_TLS", "off"}}}},
                                  4,
                                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WineFetch, AKeeperThatIsGoneCostsADirectConnectionAndNothingElse) {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  FakeServer srv(o);
  set_exchange("3 test.a\r\n");
  env_["ARTPULL_KEEP"] = "60";
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  ASSERT_FALSE(keepers_of(srv).empty());
  end_keepers_of(srv);
  set_exchange("3 test.a\r\n");
  for (auto& [name, text] : files()) fs::remove(dir_ / name);
  r = fetch(srv.address());
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(exchange(), "5 test.a\r\n");
  EXPECT_EQ(files(), expect_files({{4, o.articles[4]}, {5, o.articles[5]}}));
  // Its own, the dead keeper's, and the new keeper's.
  EXPECT_EQ(srv.connections(), 4);
  end_keepers_of(srv);
}

// The round trips of a quiet group: the flights of a call through the
// keeper are those of two calls less those of one.
TEST_F(WineFetch, AQuietGroupThroughTheKeeperCostsOneFlight) {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  o.capabilities = {"VERSION 2", "READER"};
  env_["ARTPULL_KEEP"] = "60";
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
    if (calls == 2) {
      const auto heads = flight_heads(srv);
      for (const auto& h : heads) std::printf("flight: %s\n", h.c_str());
    }
  }
  std::printf("quiet group through the keeper: %zu flight(s)\n", flights[1] - flights[0]);
  EXPECT_EQ(flights[1] - flights[0], 1u);
}

}  // namespace
