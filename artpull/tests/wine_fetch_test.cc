// The Windows artpull.exe under Wine against the scripted server, which runs
// here as a native thread on loopback: the same flow over Winsock, Schannel
// and the Windows file calls. The certificate checks are the table of
// tls_test.cc, run here through Wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using ft::has_command;
using ft::numbered;
using ft::Outcome;

namespace {

std::vector<std::pair<std::string, std::string>> wine_env() {
  std::vector<std::pair<std::string, std::string>> env;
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

}  // namespace
