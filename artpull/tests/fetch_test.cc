// The fetcher against a scripted server: what lands in the working
// directory and in the group line, for good runs and for every way a run
// can break off.
#include "artpull/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <numeric>
#include <ostream>
#include <set>

#include "artpull/net_seam.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using artpull::kDone;
using artpull::kFailed;
using artpull::kRefused;
using ft::has_command;
using ft::numbered;
using ft::Outcome;

namespace {

class Fetch : public ::testing::Test, public ft::Fetcher {
 protected:
  Fetch() : Fetcher(ft::in_process()) {}
};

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
  EXPECT_EQ(files(), numbered(o.articles));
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
  EXPECT_EQ(files(), numbered(o.articles));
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
  env["ARTPULL_NEW_MAX"] = std::to_string(c.new_max);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  std::map<std::uint64_t, std::string> want;
  if (c.first_wanted)
    for (auto& [n, t] : o.articles)
      if (n >= c.first_wanted) want[n] = t;
  EXPECT_EQ(files(), numbered(want));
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
  const std::vector<std::vector<std::string>> calls{{srv.address()}, {srv.address(), ""}, {}};
  // The line as read, and as the message shows it (a tab is a control).
  const std::vector<std::pair<std::string, std::string>> lines{
      {"2 test.a \r\n", "2 test.a "}, {"2 test.a\t\r\n", "2 test.a?"}, {"test.a \t", "test.a ?"}};
  for (const auto& [line, shown] : lines) {
    for (const auto& args : calls) {
      SCOPED_TRACE(::testing::PrintToString(line) + " " + std::to_string(args.size() + 1) +
                   " arguments");
      set_exchange(line);
      const Outcome r = call(args);
      EXPECT_EQ(r.status, kRefused);
      EXPECT_EQ(r.message, "artpull: no group given: the group line \"" + shown +
                               "\" in group.id ends in a blank or a tab; remove what "
                               "follows the group name on that line of the group list\n");
      EXPECT_EQ(exchange(), line);
    }
  }
  // A line that ends well still gets the usage.
  set_exchange("2 test.a\r\n");
  const Outcome r = call({srv.address()});
  EXPECT_EQ(r.status, kRefused);
  EXPECT_EQ(r.message.rfind("usage: artpull SERVER GROUP", 0), 0u) << r.message;
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(Fetch, MissingGroupLineOrBadArgumentsAreRefusedWithoutContact) {
  FakeServer srv(FakeOptions{});
  EXPECT_EQ(fetch(srv.address()).status, kRefused);  // no group.id
  set_exchange("test.a\r\n");
  EXPECT_EQ(fetch("127.0.0.1:0").status, kRefused);
  EXPECT_EQ(fetch(srv.address(), "bad\r\nQUIT").status, kRefused);
  EXPECT_EQ(call({"test.a"}).status, kRefused);
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_EQ(exchange(), "test.a\r\n");
}

TEST_F(Fetch, ExistingFilesAreNeverOverwritten) {
  FakeOptions o;
  o.articles = plain_articles(1, 2);
  FakeServer srv(o);
  put("2", "somebody else's\n");
  put("2_1", "somebody else's too\n");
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
  for (const char* name : left_overs) put(name, "left over\n");
  for (const char* name : others) put(name, "kept\n");
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  std::map<std::string, std::string> want = numbered(o.articles);
  for (const char* name : others) want[name] = "kept\n";
  EXPECT_EQ(files(), want);
}

TEST_F(Fetch, AGroupLineOrNetrcThatIsNoPlainFileIsNeverWaitedFor) {
  FakeOptions o;
  o.articles = plain_articles(1, 3);
  o.user = "reader";
  o.password = "right";
  FakeServer srv(o);
  ASSERT_EQ(::mkfifo(dir.w(artpull::kExchange).c_str(), 0600), 0);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_NE(r.message.find("not a plain file"), std::string::npos) << r.message;
  fs::remove(dir.w(artpull::kExchange));

  ASSERT_EQ(::mkfifo(netrc().c_str(), 0600), 0);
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

const char kNetrcText[] =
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
  set_netrc(kNetrcText, 0600);
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(files(), numbered(o.articles));
  EXPECT_EQ(exchange(), "9 test.a\r\n");
  EXPECT_TRUE(has_command(srv, "AUTHINFO PASS se cret"));
  EXPECT_EQ(r.message.find("se cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OnGroupOrOnArticles, Logins, ::testing::Bool());

// The ARTICLE requests the server saw after the last login, by number.
std::vector<std::uint64_t> asked_after_login(FakeServer& srv) {
  std::vector<std::uint64_t> asked;
  for (const std::string& c : srv.commands()) {
    if (c.starts_with("AUTHINFO PASS")) asked.clear();
    if (c.starts_with("ARTICLE ")) asked.push_back(std::stoull(c.substr(8)));
  }
  return asked;
}

class GrowingWindow : public Fetch, public ::testing::WithParamInterface<bool> {};

// Unset, the window is free to grow: a long pull still asks for each number
// once, in order, and keeps every article and the mark, also where the
// server wants a login in the middle of the pipeline and the requests go
// out again.
TEST_P(GrowingWindow, SameArticlesAndMarkAsAFixedWindow) {
  constexpr std::uint64_t kLast = 1500;
  FakeOptions o;
  o.articles = plain_articles(1, kLast);
  for (const std::uint64_t gone :
       {std::uint64_t{2}, std::uint64_t{700}, std::uint64_t{701}, std::uint64_t{1499}})
    o.articles.erase(gone);
  if (GetParam()) {
    o.user = "reader";
    o.password = "se cret";
    o.login_for_articles_only = true;
    set_netrc(kNetrcText, 0600);
  }
  FakeServer srv(o);
  env.erase("ARTPULL_WINDOW");
  env["ARTPULL_WINDOW_MAX"] = "1000";
  set_exchange("0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(files(), numbered(o.articles));
  EXPECT_EQ(exchange(), std::to_string(kLast) + " test.a\r\n");
  std::vector<std::uint64_t> each(kLast);
  std::iota(each.begin(), each.end(), 1);
  EXPECT_EQ(asked_after_login(srv), each);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutALoginInThePipeline, GrowingWindow, ::testing::Bool());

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

FakeOptions five() {
  FakeOptions o;
  o.articles = plain_articles(1, 5);
  o.articles[3] = kTricky;
  return o;
}

// Where a run of five() breaks off: an answer in place of the right one
// (the greeting, the answer to GROUP or to ARTICLE n), a server that holds
// another group, a greeting that never comes, or the data block of article
// n cut or stalled after so many bytes of it (below 0: all but so many).
enum class At { kGreeting, kGroup, kOtherGroup, kArticle, kNoGreeting, kCut, kStall };

struct BreakCase {
  const char* name;
  At at;
  std::uint64_t article;
  long bytes;
  const char* answer;
  // What the message says; where an article is cut or stalled, followed by
  // "in the middle of article N".
  const char* says;
  std::uint64_t mark;  // the group line's mark left behind (0: none); articles 1..mark stay
};

void PrintTo(const BreakCase& c, std::ostream* os) {
  *os << c.name;
}

FakeOptions broken(const BreakCase& c) {
  FakeOptions o = five();
  switch (c.at) {
    case At::kGreeting:
      o.greeting = c.answer;
      break;
    case At::kGroup:
      o.group_reply = c.answer;
      break;
    case At::kOtherGroup:
      o.group = c.answer;
      break;
    case At::kArticle:
      o.article_reply[c.article] = c.answer;
      break;
    case At::kNoGreeting:
      o.stall_greeting = true;
      break;
    case At::kCut:
    case At::kStall:
      o.cut_in = c.article;
      o.cut_after = c.bytes >= 0 ? static_cast<std::size_t>(c.bytes)
                                 : wire_block(o.articles[c.article], "\r\n").size() -
                                       static_cast<std::size_t>(-c.bytes);
      o.stall_at_cut = c.at == At::kStall;
      break;
  }
  return o;
}

std::string line_with(std::uint64_t mark) {
  return (mark ? std::to_string(mark) + " " : "") + "test.a\r\n";
}

class Breaks : public Fetch, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(Breaks, OnlyCompleteArticlesStayAndTheMarkStopsBeforeTheBreak) {
  const BreakCase& c = GetParam();
  FakeOptions o = broken(c);
  FakeServer srv(o);
  // Long enough for any answer under load; only the stalls wait it out.
  env["ARTPULL_TIMEOUT"] = "2";
  set_exchange("test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kFailed);
  const bool cut = c.at == At::kCut || c.at == At::kStall;
  const std::string says =
      c.says + (cut ? "in the middle of article " + std::to_string(c.article) : "");
  EXPECT_NE(r.message.find(says), std::string::npos) << r.message;
  std::map<std::uint64_t, std::string> want;
  for (std::uint64_t n = 1; n <= c.mark; ++n) want[n] = o.articles[n];
  EXPECT_EQ(files(), numbered(want));  // no partial file under any name
  EXPECT_EQ(exchange(), line_with(c.mark));
}

using enum At;
const BreakCase kBreaks[] = {
    {"Greeting502", kGreeting, 0, 0, "502 go away", "502 go away", 0},
    {"Greeting400", kGreeting, 0, 0, "400 busy", "400 busy", 0},
    {"Group502", kGroup, 0, 0, "502 not for you", "502 not for you", 0},
    {"NoSuchGroup", kOtherGroup, 0, 0, "test.other", "no group test.a", 0},
    {"Article502", kArticle, 3, 0, "502 no more", "502 no more", 2},
    {"ArticleOddAnswer", kArticle, 2, 0, "500 what?", "unexpected answer to ARTICLE 2", 1},
    {"WrongNumber", kArticle, 4, 0, "220 9 <9@fake>", "answered ARTICLE 4", 3},
    {"DropBeforeAnyArticle", kCut, 1, 10, nullptr, "closed the connection ", 0},
    {"DropAfterStatusLine", kCut, 3, 0, nullptr, "", 2},
    {"DropInsideALine", kCut, 3, 20, nullptr, "", 2},
    {"DropBeforeTerminator", kCut, 2, -3, nullptr, "", 1},
    {"SlowGreeting", kNoGreeting, 0, 0, nullptr, "no answer from the server for 2000 ms", 0},
    {"SlowArticle", kStall, 4, 30, nullptr, "no answer from the server for 2000 ms ", 3},
};

INSTANTIATE_TEST_SUITE_P(Table, Breaks, ::testing::ValuesIn(kBreaks),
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

// ---- hostile and real-world servers ---------------------------------------------------

using ft::count_commands;

constexpr std::uint64_t kMillion = 1'000'000;
// The ARTICLE requests that go out with GROUP after a mark.
constexpr std::size_t kAhead = 8;

// What a hostile server serves: five() with its own answer to GROUP or
// to ARTICLE 4, or with a large article 2; or articles 1, 2 and one far
// beyond a gap of a million numbers, with or without LISTGROUP.
enum class Serves { kFive, kGroupAnswer, kArticle4Answer, kLargeSecond, kGap, kGapAndListgroup };

struct HostileCase {
  const char* name;
  Serves serves;
  const char* answer;  // kGroupAnswer, kArticle4Answer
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

FakeOptions served(const HostileCase& c) {
  FakeOptions o = five();
  switch (c.serves) {
    case Serves::kFive:
      break;
    case Serves::kGroupAnswer:
      o.group_reply = c.answer;
      break;
    case Serves::kArticle4Answer:
      o.article_reply[4] = c.answer;
      break;
    case Serves::kLargeSecond:
      o.articles[2] = "Subject: big\n\n" + std::string(5000, 'x') + "\n";
      break;
    case Serves::kGap:
    case Serves::kGapAndListgroup:
      o = FakeOptions{};
      o.articles = plain_articles(1, 2);
      o.articles[3 + kMillion] = kTricky;
      if (c.serves == Serves::kGapAndListgroup) o.capabilities = {"VERSION 2", "READER"};
      break;
  }
  return o;
}

class Hostile : public Fetch, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, NumbersAreTrustedOnlyWhenTheyCanBeAndTheMarkIsRight) {
  const HostileCase& c = GetParam();
  FakeOptions o = served(c);
  FakeServer srv(o);
  env["ARTPULL_WINDOW"] = "64";
  env["ARTPULL_MAX_ARTICLE"] = std::to_string(c.max_article);
  set_exchange(c.line);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, c.status) << r.message;
  EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  std::map<std::uint64_t, std::string> want;
  for (std::uint64_t n : c.kept) want[n] = o.articles[n];
  EXPECT_EQ(files(), numbered(want));
  EXPECT_EQ(exchange(), c.after);
  EXPECT_LE(srv.commands().size(), c.max_commands);
}

constexpr char kMaxLine[] = "9223372036854775807 test.a\r\n";
constexpr char kBeyondLine[] = "18446744073709551614 test.a\r\n";
constexpr char kGapLine[] = "1000003 test.a\r\n";
using enum Serves;
const HostileCase kHostile[] = {
    {"Newest2To64Minus1",
     kGroupAnswer,
     "211 5 1 18446744073709551615 test.a",
     kBeyondLine,
     kFailed,
     kBeyondLine,
     "at most 2^63-1",
     {},
     5},
    {"Newest2To63",
     kGroupAnswer,
     "211 5 1 9223372036854775808 test.a",
     "test.a\r\n",
     kFailed,
     "test.a\r\n",
     "at most 2^63-1",
     {},
     5},
    {"Newest2To63Minus1",
     kGroupAnswer,
     "211 0 9223372036854775807 9223372036854775807 test.a",
     kMaxLine,
     kDone,
     kMaxLine,
     "mark 9223372036854775807",
     {},
     5},
    {"LowAboveHigh",
     kGroupAnswer,
     "211 5 10 3 test.a",
     "2 test.a\r\n",
     kDone,
     "3 test.a\r\n",
     "0 articles, mark 3",
     {},
     5 + kAhead},
    {"CountOfGarbage",
     kGroupAnswer,
     "211 lots 1 5 test.a",
     "2 test.a\r\n",
     kFailed,
     "2 test.a\r\n",
     "malformed answer to GROUP",
     {},
     5 + kAhead},
    {"ArticleNumberBeyond2To63",
     kArticle4Answer,
     "220 9223372036854775812 <4@fake>",
     "3 test.a\r\n",
     kFailed,
     "3 test.a\r\n",
     "answered ARTICLE 4",
     {},
     10},
    {"NewestBelowTheMark",
     kFive,
     nullptr,
     "20 test.a\r\n",
     kDone,
     "5 test.a\r\n",
     "renumbered, and is taken as a new one",
     {1, 2, 3, 4, 5},
     12 + kAhead},
    {"MillionGapWithListgroup",
     kGapAndListgroup,
     nullptr,
     "2 test.a\r\n",
     kDone,
     kGapLine,
     "1 article, mark 1000003",
     {1000003},
     8 + kAhead},
    {"MillionGapWithoutListgroup",
     kGap,
     nullptr,
     "2 test.a\r\n",
     kDone,
     kGapLine,
     "1 article, mark 1000003",
     {1000003},
     kMillion + 10},
    {"ControlBytesInAReply",
     kGroupAnswer,
     "502 \x1b[2J\x9b"
     "31m\xc2\x9b"
     "0m\x7f ok \xc3\xa9",
     "2 test.a\r\n",
     kFailed,
     "2 test.a\r\n",
     "502 ?[2J?31m?0m? ok \xc3\xa9",
     {},
     5 + 2 * kAhead + 2},
    {"ArticleAboveTheLimit",
     kLargeSecond,
     nullptr,
     "test.a\r\n",
     kDone,
     "5 test.a\r\n",
     "article 2 is larger than ARTPULL_MAX_ARTICLE (1000 bytes); skipped",
     {1, 3, 4, 5},
     12,
     1000},
};

INSTANTIATE_TEST_SUITE_P(Table, Hostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- STARTTLS and logins ------------------------------------------------------------

struct StartTlsCase {
  const char* name;
  bool offered;
  StartTls how;
  const char* use;   // ARTPULL_TLS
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
  trust(o.tls_cert);
  env["ARTPULL_TLS"] = c.use;
  set_exchange("test.a\r\n");
  const std::string server = "nntp://127.0.0.1:" + std::to_string(srv.port());
  Outcome r = fetch(server);
  EXPECT_EQ(has_command(srv, "STARTTLS"), c.offered && std::string(c.use) != "off");
  if (!c.says) {
    EXPECT_EQ(r.status, kDone) << r.message;
    EXPECT_EQ(files(), numbered(o.articles));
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

const StartTlsCase kStartTls[] = {
    {"OfferedRequire", true, StartTls::kWorks, "require", nullptr, true},
    {"OfferedTry", true, StartTls::kWorks, "try", nullptr, true},
    {"OfferedOff", true, StartTls::kWorks, "off", nullptr, false},
    {"NotOfferedRequire", false, StartTls::kWorks, "require",
     "offers no TLS, and ARTPULL_TLS=require", false},
    {"NotOfferedTry", false, StartTls::kWorks, "try", nullptr, false},
    {"NotOfferedOff", false, StartTls::kWorks, "off", nullptr, false},
    {"RefusedRequire", true, StartTls::kRefused, "require",
     "refuses TLS (580 cannot now), and ARTPULL_TLS=require", false},
    {"RefusedTry", true, StartTls::kRefused, "try", nullptr, false, "580 cannot now",
     "580 cannot now"},
    {"OtherAnswerTry", true, StartTls::kRefused, "try", nullptr, false, "200 sure, go on",
     "200 sure, go on"},
    {"GarbageTry", true, StartTls::kRefused, "try", nullptr, false, "\x1b[2J\x16\x03\x01 hello\x07",
     "?[2J??? hello?"},
    {"GarbageRequire", true, StartTls::kRefused, "require",
     "refuses TLS (?[2J??? hello?), and ARTPULL_TLS=require", false,
     "\x1b[2J\x16\x03\x01 hello\x07"},
    {"BrokenHandshakeRequire", true, StartTls::kBrokenHandshake, "require", "TLS handshake failed",
     false},
    {"BrokenHandshakeTry", true, StartTls::kBrokenHandshake, "try", "TLS handshake failed", false},
    {"BrokenHandshakeOff", true, StartTls::kBrokenHandshake, "off", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Table, StartTlsUse, ::testing::ValuesIn(kStartTls),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlainLoginCase {
  const char* name;
  bool starttls;
  const char* plain_auth;  // ARTPULL_PLAIN_AUTH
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
    trust(cert.cert);
  }
  FakeServer srv(o);
  env["ARTPULL_PLAIN_AUTH"] = c.plain_auth;
  set_netrc("machine " + address + " login reader password right\n", 0600);
  set_exchange("test.a\r\n");
  artpull::net::g_peer_is_remote = true;
  Outcome r = fetch(srv.address());
  artpull::net::g_peer_is_remote = false;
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

INSTANTIATE_TEST_SUITE_P(Table, PlainLogin,
                         ::testing::Values(PlainLoginCase{"PlainRefused", false, "0", false},
                                           PlainLoginCase{"PlainAllowed", false, "1", true},
                                           PlainLoginCase{"OverStartTls", true, "0", true}),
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
  env["ARTPULL_CONNECT_TIMEOUT"] = "0.3";
  env["ARTPULL_TIMEOUT"] = "60";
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

// The server of a flight case: a reader server, one that knows no
// CAPABILITIES, a transit server that says so in its capabilities, one
// that says so only by refusing GROUP, and a reader server that offers
// STARTTLS or wants a login.
enum class Peer { kReader, kBare, kTransit, kSilentTransit, kReaderWithTls, kReaderWithLogin };

struct FlightCase {
  const char* name;
  Peer peer;
  const char* use;  // ARTPULL_TLS
  unsigned window;
  const char* line;
  std::uint64_t first_new;  // articles first_new..30 arrive
  const char* flights;      // the first flights the server sees, each after a " | "
};

void PrintTo(const FlightCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::string> split_flights(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t bar = text.find(" | ", at);
    out.push_back(text.substr(at, bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

class Flights : public Fetch, public ::testing::WithParamInterface<FlightCase> {};

// Only the greeting, the capabilities on a connection that may still turn
// to TLS, STARTTLS, MODE READER and a login are waited for; GROUP goes out
// with the first ARTICLE requests, and QUIT is not waited for.
TEST_P(Flights, GroupGoesWithTheFirstArticlesAndOnlyWhatMustWaitWaits) {
  const FlightCase& c = GetParam();
  FakeOptions o;
  o.articles = plain_articles(1, 30);
  if (c.peer != Peer::kBare && c.peer != Peer::kSilentTransit)
    o.capabilities = {"VERSION 2", c.peer == Peer::kTransit ? "MODE-READER" : "READER"};
  o.transit = c.peer == Peer::kTransit || c.peer == Peer::kSilentTransit;
  if (c.peer == Peer::kReaderWithTls) {
    o.tls_cert = loopback_cert().cert;
    o.tls_key = loopback_cert().key;
    o.implicit_tls = false;
    o.capabilities.push_back("STARTTLS");
    trust(o.tls_cert);
  }
  if (c.peer == Peer::kReaderWithLogin) {
    o.user = "reader";
    o.password = "se cret";
    set_netrc(kNetrcText, 0600);
  }
  FakeServer srv(o);
  // The server holds back its answer to QUIT for a while: a client that
  // waited for it would get it and be caught, not give up first.
  env["ARTPULL_TIMEOUT"] = "60";
  env["ARTPULL_TLS"] = c.use;
  env["ARTPULL_WINDOW"] = std::to_string(c.window);
  set_exchange(c.line);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  std::map<std::uint64_t, std::string> want;
  for (std::uint64_t n = c.first_new; n <= 30; ++n) want[n] = o.articles[n];
  EXPECT_EQ(files(), numbered(want));
  EXPECT_EQ(exchange(), "30 test.a\r\n");
  const std::vector<std::string> expected = split_flights(c.flights);
  std::vector<std::string> seen;
  for (auto& f : srv.flights()) seen.push_back(verbs(f));
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.quits_unwaited(), 1);
}

using enum Peer;
const FlightCase kFlights[] = {
    {"QuietTlsOff", kReader, "off", 4, "30 test.a\r\n", 31, "CAPABILITIES GROUP ARTICLE*4 | QUIT"},
    {"QuietTryWithoutStartTls", kReader, "try", 4, "30 test.a\r\n", 31,
     "CAPABILITIES | GROUP ARTICLE*4 | QUIT"},
    {"QuietNoCapabilitiesNoModeReader", kBare, "try", 4, "30 test.a\r\n", 31,
     "CAPABILITIES | GROUP ARTICLE*4 | QUIT"},
    {"FirstFlightIsAtMostEight", kReader, "off", 64, "30 test.a\r\n", 31,
     "CAPABILITIES GROUP ARTICLE*8 | QUIT"},
    {"FewNewArriveInTheFirstFlight", kReader, "off", 4, "27 test.a\r\n", 28,
     "CAPABILITIES GROUP ARTICLE*4 | QUIT"},
    {"ManyNewListedAfterTheFirstFlight", kReader, "off", 4, "2 test.a\r\n", 3,
     "CAPABILITIES GROUP ARTICLE*4 | LISTGROUP"},
    {"ManyNewWithoutListgroup", kBare, "off", 4, "2 test.a\r\n", 3, "CAPABILITIES GROUP ARTICLE*4"},
    {"TransitSaysSoInCapabilities", kTransit, "try", 4, "30 test.a\r\n", 31,
     "CAPABILITIES | MODE READER | CAPABILITIES GROUP ARTICLE*4 | QUIT"},
    {"TransitFoundAtGroup", kSilentTransit, "off", 4, "27 test.a\r\n", 28,
     "CAPABILITIES GROUP ARTICLE*4 | MODE READER | GROUP ARTICLE*4 | QUIT"},
    {"AfterStartTls", kReaderWithTls, "try", 4, "30 test.a\r\n", 31,
     "CAPABILITIES | STARTTLS | CAPABILITIES GROUP ARTICLE*4 | QUIT"},
    {"LoginAskedAtGroup", kReaderWithLogin, "off", 4, "27 test.a\r\n", 28,
     "CAPABILITIES GROUP ARTICLE*4 | AUTHINFO USER | AUTHINFO PASS | CAPABILITIES GROUP "
     "ARTICLE*4 | QUIT"},
    {"NewGroupHasNoMarkToStartFrom", kReader, "off", 4, "test.a\r\n", 1,
     "CAPABILITIES GROUP | LISTGROUP"},
};

INSTANTIATE_TEST_SUITE_P(Table, Flights, ::testing::ValuesIn(kFlights),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
