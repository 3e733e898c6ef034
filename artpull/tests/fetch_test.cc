// The fetcher against a scripted server: what lands in the working
// directory and in the group line, for good runs and for every way a run
// can break off.
#include "artpull/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "artpull/net_seam.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using artpull::kDone;
using artpull::kFailed;
using artpull::kRefused;

namespace {

struct Outcome {
  int status = -1;
  std::string message;
};

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/artpull-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    settings_.timeout = std::chrono::seconds(5);
    settings_.window = 4;
    // A keeper would be a fork of the test process; the keeper's own tests
    // run the program.
    settings_.keep = std::chrono::seconds(0);
    settings_.netrc = (dir_ / "netrc.txt").string();
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  Outcome fetch(const std::string& server, const std::string& group = "test.a") {
    std::FILE* err = std::tmpfile();
    Outcome o;
    o.status = artpull::run({"artpull", server, group}, settings_, err);
    std::rewind(err);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) o.message.append(buf, n);
    std::fclose(err);
    return o;
  }

  // Every file but the group line, by name.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> m;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != artpull::kExchange && name != "netrc.txt") m[name] = slurp(e.path());
    }
    return m;
  }

  std::string exchange() { return slurp(dir_ / artpull::kExchange); }
  void set_exchange(const std::string& bytes) { spit(dir_ / artpull::kExchange, bytes); }
  void set_netrc(const std::string& text, mode_t mode) {
    spit(settings_.netrc, text);
    ::chmod(settings_.netrc.c_str(), mode);
  }

  std::map<std::string, std::string> expect_files(
      const std::map<std::uint64_t, std::string>& articles) {
    std::map<std::string, std::string> m;
    for (auto& [n, text] : articles) m[std::to_string(n)] = text;
    return m;
  }

  fs::path old_, dir_;
  artpull::Settings settings_;
};

bool has_command(FakeServer& s, const std::string& prefix) {
  for (auto& c : s.commands())
    if (c.starts_with(prefix)) return true;
  return false;
}

// ---- good runs ---------------------------------------------------------------------

class LineEnds : public Fetch, public ::testing::WithParamInterface<const char*> {};

TEST_P(LineEnds, NewGroupArrivesAsStoredWithTheMarkAfterIt) {
  FakeOptions o;
  o.eol = GetParam();
  o.articles = plain_articles(1, 5);
  o.articles[3] = kTricky;
  FakeServer srv(o);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(files(), expect_files(o.articles));
  EXPECT_EQ(exchange(), "5 test.a\r\n");
  EXPECT_EQ(r.message, "test.a: 5 articles, mark 5\n");
}

INSTANTIATE_TEST_SUITE_P(CrLfAndBareLf, LineEnds, ::testing::Values("\r\n", "\n"));

TEST_F(Fetch, GapsAreSkippedAndTheMarkPassesThem) {
  FakeOptions o;
  o.articles = plain_articles(2, 2);
  o.articles[4] = kTricky;
  o.articles[7] = "Subject: 7\n\n7\n";
  o.answer_430 = {5};  // 3 and 6 get 423
  FakeServer srv(o);
  set_exchange("1 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(files(), expect_files(o.articles));
  EXPECT_EQ(exchange(), "7 test.a\r\n");
  EXPECT_FALSE(has_command(srv, "ARTICLE 1"));
}

struct RangeCase {
  const char* line;
  std::uint64_t low, high, new_max;
  std::uint64_t first_wanted;  // 0: none
  const char* after;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << "line " << ::testing::PrintToString(std::string(c.line)) << " server " << c.low << "-"
      << c.high << " new_max " << c.new_max;
}

class Ranges : public Fetch, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, OnlyNumbersAfterTheMarkOrTheNewestForANewGroup) {
  const RangeCase& c = GetParam();
  FakeOptions o;
  o.low = c.low;
  o.high = c.high;
  o.articles = plain_articles(c.low, std::min<std::uint64_t>(c.high, 10));
  FakeServer srv(o);
  set_exchange(c.line);
  settings_.new_max = c.new_max;
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  std::map<std::uint64_t, std::string> want;
  if (c.first_wanted)
    for (auto& [n, t] : o.articles)
      if (n >= c.first_wanted) want[n] = t;
  EXPECT_EQ(files(), expect_files(want));
  EXPECT_EQ(exchange(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ranges,
    ::testing::Values(RangeCase{"test.a\r\n", 1, 10, 3, 8, "10 test.a\r\n"},
                      RangeCase{"test.a\r\n", 1, 10, 0, 0, "10 test.a\r\n"},
                      RangeCase{"test.a\r\n", 4, 10, 100, 4, "10 test.a\r\n"},
                      RangeCase{"6 test.a\r\n", 1, 10, 1, 7, "10 test.a\r\n"},
                      RangeCase{"2 test.a\r\n", 5, 10, 1, 5, "10 test.a\r\n"},  // expired
                      RangeCase{"10 test.a\r\n", 1, 10, 1, 0, "10 test.a\r\n"},
                      RangeCase{"20 test.a\r\n", 1, 10, 2, 9, "10 test.a\r\n"},  // renumbered
                      // "new": a group without a mark yet, like the group alone.
                      RangeCase{"new test.a\r\n", 1, 10, 3, 8, "10 test.a\r\n"},
                      RangeCase{"new test.a\r\n", 1, 10, 0, 0, "10 test.a\r\n"},
                      // 0: fetched up to nothing, so from the first article on.
                      RangeCase{"0 test.a\r\n", 4, 10, 3, 4, "10 test.a\r\n"}));

struct LineCase {
  const char* bytes;
  const char* arg;  // the group argument
  int status;
  const char* after;  // null: left as it was
  bool asks_server;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.bytes));
}

class GroupLines : public Fetch, public ::testing::WithParamInterface<LineCase> {};

TEST_P(GroupLines, TheLineIsReadUpToItsFirstCrAndWrittenBackAlone) {
  const LineCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  FakeServer srv(o);
  set_exchange(c.bytes);
  Outcome r = fetch(srv.address(), c.arg);
  EXPECT_EQ(r.status, c.status) << r.message;
  EXPECT_EQ(exchange(), c.after ? c.after : c.bytes);
  EXPECT_EQ(!srv.commands().empty(), c.asks_server);
  if (c.status == kRefused) {
    EXPECT_TRUE(files().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GroupLines,
    ::testing::Values(LineCase{"test.a\r\n", "est.a", kDone, "3 test.a\r\n", true},
                      LineCase{"test.a\r\n", "test.a", kDone, "3 test.a\r\n", true},
                      LineCase{" test.a\r\n", "test.a", kDone, "3 test.a\r\n", true},
                      LineCase{"test.a", "est.a", kDone, "3 test.a\r\n", true},
                      LineCase{"2 test.a\r\nsecond line\r\n", "test.a", kDone, "3 test.a\r\n",
                               true},
                      LineCase{"2 test.a\r\n\x1a", "test.a", kDone, "3 test.a\r\n", true},
                      LineCase{"2 test.a\rjunk", "test.a", kDone, "3 test.a\r\n", true},
                      LineCase{"3 test.a\r\n", "test.a", kDone, nullptr, true},
                      LineCase{"2 test.a\r\n", "est.a", kRefused, nullptr, false},
                      LineCase{"2 test.a\n\r\n", "test.a", kRefused, nullptr, false},  // LF inside
                      LineCase{"2 test.b\r\n", "test.a", kRefused, nullptr, false},
                      LineCase{"two test.a\r\n", "test.a", kRefused, nullptr, false},
                      LineCase{"1 2 test.a\r\n", "test.a", kRefused, nullptr, false},
                      LineCase{"\r\n", "test.a", kRefused, nullptr, false},
                      LineCase{"new test.a\r\n", "test.a", kDone, "3 test.a\r\n", true},
                      LineCase{"NEW test.a\r\n", "test.a", kRefused, nullptr, false},
                      LineCase{"new new test.a\r\n", "test.a", kRefused, nullptr, false},
                      LineCase{"new\r\n", "new", kFailed, nullptr, true}));

// A group line that ends in a blank or a tab has an empty last word, and a
// driver passes no group then, or an empty one: the message names the line.
TEST_F(Fetch, AGroupLineEndingInABlankOrTabIsNamedWhenNoGroupCame) {
  FakeServer srv(FakeOptions{});
  const std::vector<std::vector<std::string>> calls{
      {"artpull", srv.address()}, {"artpull", srv.address(), ""}, {"artpull"}};
  // The line as read, and as the message shows it (a tab is a control).
  const std::vector<std::pair<std::string, std::string>> lines{
      {"2 test.a \r\n", "2 test.a "}, {"2 test.a\t\r\n", "2 test.a?"}, {"test.a \t", "test.a ?"}};
  for (const auto& [line, shown] : lines) {
    for (const auto& args : calls) {
      SCOPED_TRACE(::testing::PrintToString(line) + " " + std::to_string(args.size()) +
                   " arguments");
      set_exchange(line);
      std::FILE* err = std::tmpfile();
      EXPECT_EQ(artpull::run(args, settings_, err), kRefused);
      std::rewind(err);
      char buf[512] = "";
      buf[std::fread(buf, 1, sizeof buf - 1, err)] = '\0';
      std::fclose(err);
      EXPECT_EQ(std::string(buf), "artpull: no group given: the group line \"" + shown +
                                      "\" in group.id ends in a blank or a tab; remove what "
                                      "follows the group name on that line of the group list\n");
      EXPECT_EQ(exchange(), line);
    }
  }
  // A line that ends well still gets the usage.
  set_exchange("2 test.a\r\n");
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(artpull::run({"artpull", srv.address()}, settings_, err), kRefused);
  std::rewind(err);
  char buf[512] = "";
  buf[std::fread(buf, 1, sizeof buf - 1, err)] = '\0';
  std::fclose(err);
  EXPECT_EQ(std::string(buf).rfind("usage: artpull SERVER GROUP", 0), 0u) << buf;
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(Fetch, MissingGroupLineOrBadArgumentsAreRefusedWithoutContact) {
  FakeServer srv(FakeOptions{});
  EXPECT_EQ(fetch(srv.address()).status, kRefused);  // no group.id
  set_exchange("test.a\r\n");
  EXPECT_EQ(fetch("127.0.0.1:0").status, kRefused);
  EXPECT_EQ(fetch(srv.address(), "bad\r\nQUIT").status, kRefused);
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(artpull::run({"artpull", "test.a"}, settings_, err), kRefused);
  std::fclose(err);
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_EQ(exchange(), "test.a\r\n");
}

TEST_F(Fetch, ExistingFilesAreNeverOverwritten) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  spit(dir_ / "2", "somebody else's\n");
  spit(dir_ / "2_1", "somebody else's too\n");
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  auto f = files();
  EXPECT_EQ(f["2"], "somebody else's\n");
  EXPECT_EQ(f["2_1"], "somebody else's too\n");
  EXPECT_EQ(f["2_2"], o.articles[2]);
  EXPECT_EQ(f["1"], o.articles[1]);
  EXPECT_EQ(f.size(), 4u);
}

// A killed run leaves its partial articles (where there are no unnamed
// files) and its new group lines; the next run removes them and nothing else.
TEST_F(Fetch, LeftOversOfAKilledRunAreRemovedAtStart) {
  FakeOptions o;
  o.articles = plain_articles(1, 1);
  FakeServer srv(o);
  const char* left_overs[] = {"7.part", "7.3.part", "group.new", "group.12.new"};
  const char* others[] = {"notes.part", "7.part.keep", "group.new.x", "7.x.part", "groups.new"};
  for (const char* name : left_overs) spit(dir_ / name, "left over\n");
  for (const char* name : others) spit(dir_ / name, "kept\n");
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  std::map<std::string, std::string> want = expect_files(o.articles);
  for (const char* name : others) want[name] = "kept\n";
  EXPECT_EQ(files(), want);
}

TEST_F(Fetch, AGroupLineOrNetrcThatIsNoPlainFileIsNeverWaitedFor) {
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.user = "reader";
  o.password = "right";
  FakeServer srv(o);
  ASSERT_EQ(::mkfifo(artpull::kExchange, 0600), 0);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_NE(r.message.find("not a plain file"), std::string::npos) << r.message;
  fs::remove(dir_ / artpull::kExchange);

  ASSERT_EQ(::mkfifo(settings_.netrc.c_str(), 0600), 0);
  set_exchange("test.a\r\n");
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.message.find("not a plain file; no login sent"), std::string::npos) << r.message;
  EXPECT_FALSE(has_command(srv, "AUTHINFO"));
  EXPECT_EQ(exchange(), "test.a\r\n");
}

// Bigger than every buffer, with a line longer than all of them.
TEST_F(Fetch, HugeArticleArrivesWhole) {
  std::string big = "Subject: big\n\n";
  big += std::string(3 << 20, 'x') + "\n";
  while (big.size() < (40u << 20)) big += "..a line starting with dots\n.\nplain text line\n";
  FakeOptions o;
  o.articles = {{1, big}, {2, kTricky}};
  FakeServer srv(o);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  auto f = files();
  EXPECT_EQ(f.size(), 2u);
  EXPECT_TRUE(f["1"] == big) << "sizes " << f["1"].size() << " vs " << big.size();
  EXPECT_EQ(f["2"], kTricky);
}

// ---- logins --------------------------------------------------------------------------

const char kNetrc[] =
    "machine other.example login nobody password nothing\n"
    "machine 127.0.0.1\n  login reader\n  password \"se cret\"\n";

class Logins : public Fetch, public ::testing::WithParamInterface<bool> {};

TEST_P(Logins, A480IsAnsweredWithTheNetrcLoginAndTheFetchGoesOn) {
  FakeOptions o;
  o.articles = plain_articles(1, 9);
  o.user = "reader";
  o.password = "se cret";
  o.login_for_articles_only = GetParam();  // then the 480s come inside the pipeline
  FakeServer srv(o);
  set_netrc(kNetrc, 0600);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(files(), expect_files(o.articles));
  EXPECT_EQ(exchange(), "9 test.a\r\n");
  EXPECT_TRUE(has_command(srv, "AUTHINFO PASS se cret"));
  EXPECT_EQ(r.message.find("se cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OnGroupOrOnArticles, Logins, ::testing::Bool());

struct LoginCase {
  const char* netrc;  // null: no file
  mode_t mode;
  const char* says;
  bool sends_password;
};

void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << (c.netrc ? "netrc mode " + std::to_string(c.mode) : std::string("no netrc")) << ": "
      << c.says;
}

class LoginTrouble : public Fetch, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTrouble, NoLoginNoArticlesAndTheLineStays) {
  const LoginCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.user = "reader";
  o.password = "right";
  FakeServer srv(o);
  if (c.netrc) set_netrc(c.netrc, c.mode);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  EXPECT_EQ(has_command(srv, "AUTHINFO PASS"), c.sends_password);
  EXPECT_EQ(r.message.find("wrong-one"), std::string::npos);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(exchange(), "test.a\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginTrouble,
    ::testing::Values(
        LoginCase{"machine 127.0.0.1 login reader password wrong-one\n", 0600, "481", true},
        LoginCase{"machine 127.0.0.1 login reader password wrong-one\n", 0640, "group or others",
                  false},
        LoginCase{"machine 127.0.0.1 login reader password wrong-one\n", 0604, "group or others",
                  false},
        LoginCase{"machine elsewhere login reader password wrong-one\n", 0600, "has none", false},
        LoginCase{nullptr, 0, "cannot be read", false}));

// ---- runs that break off ------------------------------------------------------------

struct BreakCase {
  const char* name;
  FakeOptions (*server)();
  const char* says;
  const char* after;   // the group line left behind
  std::uint64_t kept;  // articles 1..kept on disk
};

FakeOptions five() {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  o.articles[3] = kTricky;
  return o;
}

void PrintTo(const BreakCase& c, std::ostream* os) {
  *os << c.name;
}

class Breaks : public Fetch, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(Breaks, OnlyCompleteArticlesStayAndTheMarkStopsBeforeTheBreak) {
  const BreakCase& c = GetParam();
  FakeOptions o = c.server();
  FakeServer srv(o);
  // Long enough for any answer under load; only the stalls wait it out.
  settings_.timeout = std::chrono::milliseconds(2000);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  std::map<std::uint64_t, std::string> want;
  for (std::uint64_t n = 1; n <= c.kept; ++n) want[n] = o.articles[n];
  EXPECT_EQ(files(), expect_files(want));  // no partial file under any name
  EXPECT_EQ(exchange(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Breaks,
    ::testing::Values(BreakCase{"Greeting502",
                                [] {
                                  auto o = five();
                                  o.greeting = "502 go away";
                                  return o;
                                },
                                "502 go away", "test.a\r\n", 0},
                      BreakCase{"Greeting400",
                                [] {
                                  auto o = five();
                                  o.greeting = "400 busy";
                                  return o;
                                },
                                "400 busy", "test.a\r\n", 0},
                      BreakCase{"Group502",
                                [] {
                                  auto o = five();
                                  o.group_reply = "502 not for you";
                                  return o;
                                },
                                "502 not for you", "test.a\r\n", 0},
                      BreakCase{"NoSuchGroup",
                                [] {
                                  auto o = five();
                                  o.group = "test.other";
                                  return o;
                                },
                                "no group test.a", "test.a\r\n", 0},
                      BreakCase{"Article502",
                                [] {
                                  auto o = five();
                                  o.article_reply[3] = "502 no more";
                                  return o;
                                },
                                "502 no more", "2 test.a\r\n", 2},
                      BreakCase{"ArticleOddAnswer",
                                [] {
                                  auto o = five();
                                  o.article_reply[2] = "500 what?";
                                  return o;
                                },
                                "unexpected answer to ARTICLE 2", "1 test.a\r\n", 1},
                      BreakCase{"WrongNumber",
                                [] {
                                  auto o = five();
                                  o.article_reply[4] = "220 9 <9@fake>";
                                  return o;
                                },
                                "answered ARTICLE 4", "3 test.a\r\n", 3},
                      BreakCase{"DropBeforeAnyArticle",
                                [] {
                                  auto o = five();
                                  o.cut_in = 1;
                                  o.cut_after = 10;
                                  return o;
                                },
                                "closed the connection in the middle of article 1", "test.a\r\n",
                                0},
                      BreakCase{"DropAfterStatusLine",
                                [] {
                                  auto o = five();
                                  o.cut_in = 3;
                                  o.cut_after = 0;
                                  return o;
                                },
                                "in the middle of article 3", "2 test.a\r\n", 2},
                      BreakCase{"DropInsideALine",
                                [] {
                                  auto o = five();
                                  o.cut_in = 3;
                                  o.cut_after = 20;
                                  return o;
                                },
                                "in the middle of article 3", "2 test.a\r\n", 2},
                      BreakCase{"DropBeforeTerminator",
                                [] {
                                  auto o = five();
                                  o.cut_in = 2;
                                  o.cut_after = wire_block(o.articles[2], "\r\n").size() - 3;
                                  return o;
                                },
                                "in the middle of article 2", "1 test.a\r\n", 1},
                      BreakCase{"SlowGreeting",
                                [] {
                                  auto o = five();
                                  o.stall_greeting = true;
                                  return o;
                                },
                                "no answer from the server for 2000 ms", "test.a\r\n", 0},
                      BreakCase{"SlowArticle",
                                [] {
                                  auto o = five();
                                  o.cut_in = 4;
                                  o.cut_after = 30;
                                  o.stall_at_cut = true;
                                  return o;
                                },
                                "no answer from the server for 2000 ms in the middle of article 4",
                                "3 test.a\r\n", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fetch, ABrokenRunKeepsAnOldMarkWhenNothingNewIsComplete) {
  FakeOptions o = five();
  o.cut_in = 4;
  o.cut_after = 5;
  FakeServer srv(o);
  set_exchange("3 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kFailed);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(exchange(), "3 test.a\r\n");
}

TEST_F(Fetch, UnreachableServerLeavesTheLine) {
  FakeServer* srv = new FakeServer(FakeOptions{});
  std::string gone = srv->address();
  delete srv;  // nothing listens there any more
  set_exchange("4 test.a\r\n");
  Outcome r = fetch(gone);
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.message.find("cannot connect"), std::string::npos) << r.message;
  EXPECT_EQ(exchange(), "4 test.a\r\n");
}

// ---- TLS ---------------------------------------------------------------------------

struct TlsCase {
  const char* name;
  const char* san;
  const char* host;  // as the server argument names it
  bool trust;        // the certificate given as CA file
  const char* says;  // null: the fetch succeeds
};

void PrintTo(const TlsCase& c, std::ostream* os) {
  *os << c.name;
}

class Tls : public Fetch, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(Tls, CertificateAndNameAreChecked) {
  const TlsCase& c = GetParam();
  Cert cert = make_cert(c.san);
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  FakeServer srv(o);
  if (c.trust) {
    settings_.ca_file = (dir_ / "ca.pem").string();
    spit(settings_.ca_file, cert.cert);
  }
  set_exchange("test.a\r\n");
  Outcome r = fetch(std::string(c.host) + ":" + std::to_string(srv.port()));
  fs::remove(dir_ / "ca.pem");
  if (!c.says) {
    EXPECT_EQ(r.status, kDone) << r.message;
    EXPECT_EQ(files(), expect_files(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
  } else {
    EXPECT_EQ(r.status, kFailed);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_TRUE(srv.commands().empty());
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tls,
    ::testing::Values(
        TlsCase{"Address", "IP:127.0.0.1", "nntps://127.0.0.1", true, nullptr},
        TlsCase{"NameInCapitals", "DNS:localhost", "NNTPS://LOCALHOST", true, nullptr},
        TlsCase{"Untrusted", "IP:127.0.0.1", "nntps://127.0.0.1", false,
                "the server's certificate is not trusted: self-signed certificate; a private CA "
                "is given with ARTPULL_CAFILE"},
        TlsCase{"WrongName", "DNS:news.example", "nntps://127.0.0.1", true,
                "the server's certificate is not trusted: it is for news.example, not for "
                "127.0.0.1"},
        TlsCase{"WrongAddress", "IP:127.0.0.2", "nntps://127.0.0.1", true,
                "the server's certificate is not trusted: it is for 127.0.0.2, not for "
                "127.0.0.1"},
        TlsCase{"WrongNames", "DNS:news.example,DNS:*.example,IP:::2", "nntps://localhost", true,
                "the server's certificate is not trusted: it is for news.example, *.example, "
                "::2, not for localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

class CertReason : public Fetch, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertReason, ARefusedCertificateNamesItsReason) {
  const CertCase& c = GetParam();
  const CertCase::Made made = c.make();
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = made.served.cert;
  o.tls_key = made.served.key;
  FakeServer srv(o);
  if (!made.trusted.empty()) {
    settings_.ca_file = (dir_ / "ca.pem").string();
    spit(settings_.ca_file, made.trusted);
  }
  set_exchange("test.a\r\n");
  Outcome r = fetch("nntps://127.0.0.1:" + std::to_string(srv.port()));
  fs::remove(dir_ / "ca.pem");
  if (!c.says) {
    EXPECT_EQ(r.status, kDone) << r.message;
    EXPECT_EQ(exchange(), "2 test.a\r\n");
  } else {
    EXPECT_EQ(r.status, kFailed);
    EXPECT_NE(r.message.find(std::string("the server's certificate is not trusted: ") + c.says),
              std::string::npos)
        << r.message;
    EXPECT_TRUE(srv.commands().empty());
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CertReason, ::testing::ValuesIn(kCertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hostile and real-world servers ---------------------------------------------------

std::size_t count_commands(FakeServer& s, const std::string& prefix) {
  std::size_t n = 0;
  for (auto& c : s.commands())
    if (c.starts_with(prefix)) ++n;
  return n;
}

constexpr std::uint64_t kMillion = 1'000'000;
// The ARTICLE requests that go out with GROUP after a mark.
constexpr std::size_t kAhead = 8;

struct HostileCase {
  const char* name;
  FakeOptions (*server)();
  const char* line;
  int status;
  const char* after;  // the group line left behind
  const char* says;   // in the messages
  std::set<std::uint64_t> kept;
  std::size_t max_commands;  // of any kind, a bound on the work asked of the server
  std::uint64_t max_article = 0;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

FakeOptions group_answer(const char* reply) {
  FakeOptions o = five();
  o.group_reply = reply;
  return o;
}

// Articles 1, 2 and one far beyond a gap of `gap` numbers.
FakeOptions gap_of(std::uint64_t gap, bool listgroup) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.articles[3 + gap] = kTricky;
  if (listgroup) o.capabilities = {"VERSION 2", "READER"};
  return o;
}

class Hostile : public Fetch, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, NumbersAreTrustedOnlyWhenTheyCanBeAndTheMarkIsRight) {
  const HostileCase& c = GetParam();
  FakeOptions o = c.server();
  FakeServer srv(o);
  settings_.window = 64;
  settings_.max_article = c.max_article;
  set_exchange(c.line);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, c.status) << r.message;
  EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  std::map<std::uint64_t, std::string> want;
  for (std::uint64_t n : c.kept) want[n] = o.articles[n];
  EXPECT_EQ(files(), expect_files(want));
  EXPECT_EQ(exchange(), c.after);
  EXPECT_LE(srv.commands().size(), c.max_commands);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    ::testing::Values(
        HostileCase{"Newest2To64Minus1",
                    [] { return group_answer("211 5 1 18446744073709551615 test.a"); },
                    "18446744073709551614 test.a\r\n",
                    kFailed,
                    "18446744073709551614 test.a\r\n",
                    "at most 2^63-1",
                    {},
                    5},
        HostileCase{"Newest2To63",
                    [] { return group_answer("211 5 1 9223372036854775808 test.a"); },
                    "test.a\r\n",
                    kFailed,
                    "test.a\r\n",
                    "at most 2^63-1",
                    {},
                    5},
        HostileCase{
            "Newest2To63Minus1",
            [] { return group_answer("211 0 9223372036854775807 9223372036854775807 test.a"); },
            "9223372036854775807 test.a\r\n",
            kDone,
            "9223372036854775807 test.a\r\n",
            "mark 9223372036854775807",
            {},
            5},
        HostileCase{"LowAboveHigh",
                    [] { return group_answer("211 5 10 3 test.a"); },
                    "2 test.a\r\n",
                    kDone,
                    "3 test.a\r\n",
                    "0 articles, mark 3",
                    {},
                    5 + kAhead},
        HostileCase{"CountOfGarbage",
                    [] { return group_answer("211 lots 1 5 test.a"); },
                    "2 test.a\r\n",
                    kFailed,
                    "2 test.a\r\n",
                    "malformed answer to GROUP",
                    {},
                    5 + kAhead},
        HostileCase{"ArticleNumberBeyond2To63",
                    [] {
                      FakeOptions o = five();
                      o.article_reply[4] = "220 9223372036854775812 <4@fake>";
                      return o;
                    },
                    "3 test.a\r\n",
                    kFailed,
                    "3 test.a\r\n",
                    "answered ARTICLE 4",
                    {},
                    10},
        HostileCase{"NewestBelowTheMark",
                    five,
                    "20 test.a\r\n",
                    kDone,
                    "5 test.a\r\n",
                    "renumbered, and is taken as a new one",
                    {1, 2, 3, 4, 5},
                    12 + kAhead},
        HostileCase{"MillionGapWithListgroup",
                    [] { return gap_of(kMillion, true); },
                    "2 test.a\r\n",
                    kDone,
                    "1000003 test.a\r\n",
                    "1 article, mark 1000003",
                    {1000003},
                    8 + kAhead},
        HostileCase{"MillionGapWithoutListgroup",
                    [] { return gap_of(kMillion, false); },
                    "2 test.a\r\n",
                    kDone,
                    "1000003 test.a\r\n",
                    "1 article, mark 1000003",
                    {1000003},
                    kMillion + 10},
        HostileCase{"ControlBytesInAReply",
                    [] {
                      return group_answer(
                          "502 \x1b[2J\x9b"
                          "31m\xc2\x9b"
                          "0m\x7f ok \xc3\xa9");
                    },
                    "2 test.a\r\n",
                    kFailed,
                    "2 test.a\r\n",
                    "502 ?[2J?31m?0m? ok \xc3\xa9",
                    {},
                    5 + 2 * kAhead + 2},
        HostileCase{"ArticleAboveTheLimit",
                    [] {
                      FakeOptions o = five();
                      o.articles[2] = "Subject: big\n\n" + std::string(5000, 'x') + "\n";
                      return o;
                    },
                    "test.a\r\n",
                    kDone,
                    "5 test.a\r\n",
                    "article 2 is larger than ARTPULL_MAX_ARTICLE (1000 bytes); skipped",
                    {1, 3, 4, 5},
                    12,
                    1000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- STARTTLS and logins ------------------------------------------------------------

struct StartTlsCase {
  const char* name;
  bool offered;
  StartTls how;
  artpull::TlsUse use;
  const char* says;  // null: the fetch succeeds
  bool over_tls;     // the articles came over TLS
  // The server's answer to STARTTLS when it refuses, and that answer as
  // the line of a fetch that goes on in the clear shows it (null: the fetch
  // says nothing of TLS).
  std::string refusal = "580 cannot now";
  const char* shown = nullptr;
};

void PrintTo(const StartTlsCase& c, std::ostream* os) {
  *os << c.name;
}

const Cert& loopback_cert() {
  static const Cert c = make_cert("IP:127.0.0.1");
  return c;
}

class StartTlsUse : public Fetch, public ::testing::WithParamInterface<StartTlsCase> {};

TEST_P(StartTlsUse, TlsWhenOfferedUnlessOffAndNothingWithoutItWhenRequired) {
  const StartTlsCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  o.tls_cert = loopback_cert().cert;
  o.tls_key = loopback_cert().key;
  o.implicit_tls = false;
  o.starttls = c.how;
  o.starttls_refusal = c.refusal;
  o.capabilities = {"VERSION 2", "READER"};
  if (c.offered) o.capabilities.push_back("STARTTLS");
  FakeServer srv(o);
  settings_.ca_file = (dir_ / "ca.pem").string();
  spit(settings_.ca_file, o.tls_cert);
  settings_.tls = c.use;
  set_exchange("test.a\r\n");
  const std::string server = "nntp://127.0.0.1:" + std::to_string(srv.port());
  Outcome r = fetch(server);
  fs::remove(dir_ / "ca.pem");
  EXPECT_EQ(has_command(srv, "STARTTLS"), c.offered && c.use != artpull::TlsUse::kOff);
  if (!c.says) {
    EXPECT_EQ(r.status, kDone) << r.message;
    EXPECT_EQ(files(), expect_files(o.articles));
    EXPECT_EQ(exchange(), "2 test.a\r\n");
    // Capabilities are asked again once TLS is on.
    EXPECT_EQ(count_commands(srv, "CAPABILITIES"), c.over_tls ? 2u : 1u);
    // One line, before the summary, when TLS was offered and then not had.
    const std::string in_clear = c.shown ? "artpull: " + server + " test.a: STARTTLS answered \"" +
                                               c.shown +
                                               "\", not 382; the session goes on without TLS "
                                               "(ARTPULL_TLS=try)\n"
                                         : "";
    EXPECT_EQ(r.message, in_clear + "test.a: 2 articles, mark 2\n");
  } else {
    EXPECT_EQ(r.status, kFailed);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_FALSE(has_command(srv, "GROUP"));
    EXPECT_EQ(exchange(), "test.a\r\n");
  }
}

using artpull::TlsUse;
INSTANTIATE_TEST_SUITE_P(
    Table, StartTlsUse,
    ::testing::Values(
        StartTlsCase{"OfferedRequire", true, StartTls::kWorks, TlsUse::kRequire, nullptr, true},
        StartTlsCase{"OfferedTry", true, StartTls::kWorks, TlsUse::kTry, nullptr, true},
        StartTlsCase{"OfferedOff", true, StartTls::kWorks, TlsUse::kOff, nullptr, false},
        StartTlsCase{"NotOfferedRequire", false, StartTls::kWorks, TlsUse::kRequire,
                     "offers no TLS, and ARTPULL_TLS=require", false},
        StartTlsCase{"NotOfferedTry", false, StartTls::kWorks, TlsUse::kTry, nullptr, false},
        StartTlsCase{"NotOfferedOff", false, StartTls::kWorks, TlsUse::kOff, nullptr, false},
        StartTlsCase{"RefusedRequire", true, StartTls::kRefused, TlsUse::kRequire,
                     "refuses TLS (580 cannot now), and ARTPULL_TLS=require", false},
        StartTlsCase{"RefusedTry", true, StartTls::kRefused, TlsUse::kTry, nullptr, false,
                     "580 cannot now", "580 cannot now"},
        StartTlsCase{"OtherAnswerTry", true, StartTls::kRefused, TlsUse::kTry, nullptr, false,
                     "200 sure, go on", "200 sure, go on"},
        StartTlsCase{"GarbageTry", true, StartTls::kRefused, TlsUse::kTry, nullptr, false,
                     "\x1b[2J\x16\x03\x01 hello\x07", "?[2J??? hello?"},
        StartTlsCase{"GarbageRequire", true, StartTls::kRefused, TlsUse::kRequire,
                     "refuses TLS (?[2J??? hello?), and ARTPULL_TLS=require", false,
                     "\x1b[2J\x16\x03\x01 hello\x07"},
        StartTlsCase{"BrokenHandshakeRequire", true, StartTls::kBrokenHandshake, TlsUse::kRequire,
                     "TLS handshake failed", false},
        StartTlsCase{"BrokenHandshakeTry", true, StartTls::kBrokenHandshake, TlsUse::kTry,
                     "TLS handshake failed", false},
        StartTlsCase{"BrokenHandshakeOff", true, StartTls::kBrokenHandshake, TlsUse::kOff, nullptr,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlainLoginCase {
  const char* name;
  bool starttls;
  artpull::PlainAuth plain_auth;
  bool sends_password;
};

void PrintTo(const PlainLoginCase& c, std::ostream* os) {
  *os << c.name;
}

class PlainLogin : public Fetch, public ::testing::WithParamInterface<PlainLoginCase> {};

// The server is on loopback, but counts as another machine (the seam of
// net_seam.h): tests never reach out of this machine.
TEST_P(PlainLogin, APasswordGoesToAnotherMachineOnlyOverTlsOrWhenAllowed) {
  const PlainLoginCase& c = GetParam();
  const std::string address = "127.0.0.1";
  const Cert cert = make_cert(("IP:" + address).c_str());
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.user = "reader";
  o.password = "right";
  o.capabilities = {"VERSION 2", "READER"};
  if (c.starttls) {
    o.capabilities.push_back("STARTTLS");
    o.tls_cert = cert.cert;
    o.tls_key = cert.key;
    o.implicit_tls = false;
    settings_.ca_file = (dir_ / "ca.pem").string();
    spit(settings_.ca_file, cert.cert);
  }
  FakeServer srv(o);
  settings_.plain_auth = c.plain_auth;
  set_netrc("machine " + address + " login reader password right\n", 0600);
  set_exchange("test.a\r\n");
  artpull::net::g_peer_is_remote = true;
  Outcome r = fetch(srv.address());
  artpull::net::g_peer_is_remote = false;
  fs::remove(dir_ / "ca.pem");
  EXPECT_EQ(has_command(srv, "AUTHINFO"), c.sends_password);
  if (c.sends_password) {
    EXPECT_EQ(r.status, kDone) << r.message;
    EXPECT_EQ(exchange(), "3 test.a\r\n");
  } else {
    EXPECT_EQ(r.status, kFailed);
    EXPECT_NE(r.message.find("has no TLS; no login sent (ARTPULL_PLAIN_AUTH=1"), std::string::npos)
        << r.message;
    EXPECT_EQ(exchange(), "test.a\r\n");
    EXPECT_TRUE(files().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainLogin,
    ::testing::Values(PlainLoginCase{"PlainRefused", false, artpull::PlainAuth::kRefused, false},
                      PlainLoginCase{"PlainAllowed", false, artpull::PlainAuth::kAllowed, true},
                      PlainLoginCase{"OverStartTls", true, artpull::PlainAuth::kRefused, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused connection is no matter of time: the connect time-out is named
// only when it ran out.
TEST_F(Fetch, ARefusedConnectionDoesNotNameTheConnectTimeOut) {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(probe);  // bound, never listened on: a connect there is refused
  set_exchange("4 test.a\r\n");
  Outcome r = fetch("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.message.find(": Connection refused\n"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("ARTPULL_CONNECT_TIMEOUT"), std::string::npos) << r.message;
  EXPECT_EQ(exchange(), "4 test.a\r\n");
}

// ---- a server that never answers the connection ---------------------------------------

// A listener whose queue is full drops the SYNs of further connections, so
// that a connect never completes, as with a server behind a firewall that
// drops packets.
TEST_F(Fetch, AConnectThatNeverCompletesEndsAtTheConnectTimeOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  settings_.connect_timeout = std::chrono::milliseconds(300);
  settings_.timeout = std::chrono::seconds(60);
  set_exchange("4 test.a\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  Outcome r = fetch("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, kFailed);
  EXPECT_NE(r.message.find("timed out (ARTPULL_CONNECT_TIMEOUT 300 ms)"), std::string::npos)
      << r.message;
  EXPECT_LT(took, std::chrono::seconds(30));  // a hang guard: the wait time-out is 60 s
  EXPECT_EQ(exchange(), "4 test.a\r\n");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// ---- round trips ----------------------------------------------------------------------

// A flight as the verbs of its commands, a run of ARTICLEs as ARTICLE*count.
std::string verbs(const std::vector<std::string>& flight) {
  std::string out;
  std::size_t articles = 0;
  auto end_run = [&] {
    if (articles)
      out += (out.empty() ? "" : " ") + std::string("ARTICLE*") + std::to_string(articles);
    articles = 0;
  };
  for (const std::string& c : flight) {
    if (c.starts_with("ARTICLE ")) {
      ++articles;
      continue;
    }
    end_run();
    const bool two_words = c.starts_with("MODE ") || c.starts_with("AUTHINFO ");
    std::size_t blank = c.find(' ');
    if (two_words) blank = c.find(' ', blank + 1);
    out += (out.empty() ? "" : " ") + c.substr(0, blank);
  }
  end_run();
  return out;
}

struct FlightCase {
  const char* name;
  std::vector<std::string> capabilities;
  bool transit;
  artpull::TlsUse use;
  bool starttls;
  bool login;
  unsigned window;
  const char* line;
  std::uint64_t first_new;           // articles first_new..5 arrive
  std::vector<std::string> flights;  // the first flights the server sees
};

void PrintTo(const FlightCase& c, std::ostream* os) {
  *os << c.name;
}

class Flights : public Fetch, public ::testing::WithParamInterface<FlightCase> {};

// Only the greeting, the capabilities on a connection that may still turn
// to TLS, STARTTLS, MODE READER and a login are waited for; GROUP goes out
// with the first ARTICLE requests, and QUIT is not waited for.
TEST_P(Flights, GroupGoesWithTheFirstArticlesAndOnlyWhatMustWaitWaits) {
  const FlightCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 30);
  o.capabilities = c.capabilities;
  o.transit = c.transit;
  if (c.starttls) {
    o.tls_cert = loopback_cert().cert;
    o.tls_key = loopback_cert().key;
    o.implicit_tls = false;
    o.capabilities.push_back("STARTTLS");
    settings_.ca_file = (dir_ / "ca.pem").string();
    spit(settings_.ca_file, o.tls_cert);
  }
  if (c.login) {
    o.user = "reader";
    o.password = "se cret";
    set_netrc(kNetrc, 0600);
  }
  FakeServer srv(o);
  // The server holds back its answer to QUIT for a while: a client that
  // waited for it would get it and be caught, not give up first.
  settings_.timeout = std::chrono::seconds(60);
  settings_.tls = c.use;
  settings_.window = c.window;
  set_exchange(c.line);
  Outcome r = fetch(srv.address());
  fs::remove(dir_ / "ca.pem");
  fs::remove(settings_.netrc);
  EXPECT_EQ(r.status, kDone) << r.message;
  std::map<std::uint64_t, std::string> want;
  for (std::uint64_t n = c.first_new; n <= 30; ++n) want[n] = o.articles[n];
  EXPECT_EQ(files(), expect_files(want));
  EXPECT_EQ(exchange(), "30 test.a\r\n");
  std::vector<std::string> seen;
  for (auto& f : srv.flights()) seen.push_back(verbs(f));
  seen.resize(std::min(seen.size(), c.flights.size()));
  EXPECT_EQ(seen, c.flights);
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.quits_unwaited(), 1);
}

const std::vector<std::string> kReader = {"VERSION 2", "READER"};
const std::vector<std::string> kTransit = {"VERSION 2", "MODE-READER"};

INSTANTIATE_TEST_SUITE_P(
    Table, Flights,
    ::testing::Values(
        FlightCase{"QuietTlsOff",
                   kReader,
                   false,
                   TlsUse::kOff,
                   false,
                   false,
                   4,
                   "30 test.a\r\n",
                   31,
                   {"CAPABILITIES GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"QuietTryWithoutStartTls",
                   kReader,
                   false,
                   TlsUse::kTry,
                   false,
                   false,
                   4,
                   "30 test.a\r\n",
                   31,
                   {"CAPABILITIES", "GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"QuietNoCapabilitiesNoModeReader",
                   {},
                   false,
                   TlsUse::kTry,
                   false,
                   false,
                   4,
                   "30 test.a\r\n",
                   31,
                   {"CAPABILITIES", "GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"FirstFlightIsAtMostEight",
                   kReader,
                   false,
                   TlsUse::kOff,
                   false,
                   false,
                   64,
                   "30 test.a\r\n",
                   31,
                   {"CAPABILITIES GROUP ARTICLE*8", "QUIT"}},
        FlightCase{"FewNewArriveInTheFirstFlight",
                   kReader,
                   false,
                   TlsUse::kOff,
                   false,
                   false,
                   4,
                   "27 test.a\r\n",
                   28,
                   {"CAPABILITIES GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"ManyNewListedAfterTheFirstFlight",
                   kReader,
                   false,
                   TlsUse::kOff,
                   false,
                   false,
                   4,
                   "2 test.a\r\n",
                   3,
                   {"CAPABILITIES GROUP ARTICLE*4", "LISTGROUP"}},
        FlightCase{"ManyNewWithoutListgroup",
                   {},
                   false,
                   TlsUse::kOff,
                   false,
                   false,
                   4,
                   "2 test.a\r\n",
                   3,
                   {"CAPABILITIES GROUP ARTICLE*4"}},
        FlightCase{"TransitSaysSoInCapabilities",
                   kTransit,
                   true,
                   TlsUse::kTry,
                   false,
                   false,
                   4,
                   "30 test.a\r\n",
                   31,
                   {"CAPABILITIES", "MODE READER", "CAPABILITIES GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"TransitFoundAtGroup",
                   {},
                   true,
                   TlsUse::kOff,
                   false,
                   false,
                   4,
                   "27 test.a\r\n",
                   28,
                   {"CAPABILITIES GROUP ARTICLE*4", "MODE READER", "GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"AfterStartTls",
                   kReader,
                   false,
                   TlsUse::kTry,
                   true,
                   false,
                   4,
                   "30 test.a\r\n",
                   31,
                   {"CAPABILITIES", "STARTTLS", "CAPABILITIES GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"LoginAskedAtGroup",
                   kReader,
                   false,
                   TlsUse::kOff,
                   false,
                   true,
                   4,
                   "27 test.a\r\n",
                   28,
                   {"CAPABILITIES GROUP ARTICLE*4", "AUTHINFO USER", "AUTHINFO PASS",
                    "CAPABILITIES GROUP ARTICLE*4", "QUIT"}},
        FlightCase{"NewGroupHasNoMarkToStartFrom",
                   kReader,
                   false,
                   TlsUse::kOff,
                   false,
                   false,
                   4,
                   "test.a\r\n",
                   1,
                   {"CAPABILITIES GROUP", "LISTGROUP"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
