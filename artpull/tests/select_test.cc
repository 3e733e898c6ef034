// Rules against the scripted server: which articles are fetched, where the
// mark goes, what the summary and the kill log say, how many round trips a
// group costs, and how a server without OVER or XOVER is read; parked and
// comment lines of the group list, by hand and through both drivers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"

using artpull::kDone;
using artpull::kRefused;
using ft::Outcome;

namespace {

// A test group of 20 articles, each with what one rule looks at.
//   3, 11: spam subjects; 11 is a reply that a keep rule saves
//   5: 30,000 bytes    7: 400 lines    9: dated 2001    13: posted to 4 groups
std::string article(std::uint64_t n) {
  std::string subject = "article " + std::to_string(n);
  std::string date = "Tue, 3 Mar 2026 10:00:00 +0000";
  std::string extra, body = "body of " + std::to_string(n) + "\n";
  if (n == 3) subject = "CHEAP pills";
  if (n == 11) subject = "Re: cheap pills are a scam";
  if (n == 5) body = std::string(30000, 'x') + "\n";
  if (n == 7)
    for (int i = 0; i < 399; ++i) body += "line\n";
  if (n == 9) date = "Mon, 1 Jan 2001 00:00:00 +0000";
  if (n == 13) extra = "Xref: fake test.a:13 test.b:1 test.c:1 test.d:1\n";
  return "Subject: " + subject + "\nFrom: someone <a@example.invalid>\nDate: " + date +
         "\nMessage-ID: <m" + std::to_string(n) + "@x>\n" + extra + "\n" + body;
}

std::map<std::uint64_t, std::string> group_of(std::uint64_t from, std::uint64_t to) {
  std::map<std::uint64_t, std::string> m;
  for (auto n = from; n <= to; ++n) m[n] = article(n);
  return m;
}

class Select : public ::testing::Test, public ft::Fetcher {
 protected:
  Select() : Fetcher(ft::in_process()) {
    env["ARTPULL_TIMEOUT"] = "10";
    env["ARTPULL_TLS"] = "off";
    env["ARTPULL_RULES"] = runner.setting_path(rules());
    env["ARTPULL_KILL_LOG"] = runner.setting_path(dir.a("kill.log"));
  }

  // The rules file, in aux/.
  std::string rules() const { return dir.a("rules.txt"); }
  void set_rules(const std::string& text) const { th::write_file(rules(), text); }

  // The article files, by number.
  std::set<std::uint64_t> fetched() const {
    std::set<std::uint64_t> s;
    for (const std::string& name : names())
      if (name.find('.') == std::string::npos) s.insert(std::stoull(name));
    return s;
  }
  std::string kill_log() const { return th::read_file(dir.a("kill.log")).value_or(""); }
};

std::set<std::uint64_t> range(std::uint64_t from, std::uint64_t to,
                              const std::set<std::uint64_t>& without = {}) {
  std::set<std::uint64_t> s;
  for (auto n = from; n <= to; ++n)
    if (!without.count(n)) s.insert(n);
  return s;
}

// A flight as the verbs of its commands, a run of ARTICLEs or HEADs as
// ARTICLE*count.
std::string verbs(const std::vector<std::string>& flight) {
  std::string out, run;
  std::size_t count = 0;
  auto end_run = [&] {
    if (count) out += (out.empty() ? "" : " ") + run + "*" + std::to_string(count);
    count = 0;
  };
  for (const std::string& c : flight) {
    const std::string verb = c.substr(0, c.find(' '));
    if (verb == "ARTICLE" || verb == "HEAD") {
      if (verb != run) end_run();
      run = verb;
      ++count;
      continue;
    }
    end_run();
    out += (out.empty() ? "" : " ") + verb;
  }
  end_run();
  return out;
}

struct RuleCase {
  const char* name;
  const char* rules;
  std::set<std::uint64_t> fetched;
  const char* summary;   // the last line on stderr
  const char* kill_log;  // the numbers and rule lines it names, "n:line" each
};

void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class Rules : public Select, public ::testing::WithParamInterface<RuleCase> {};

// The mark passes every article, fetched or not; the log names each killed
// one with its rule, and none that a cap passed over.
TEST_P(Rules, OnlyTheWantedAreFetchedAndTheMarkPassesEveryArticle) {
  const RuleCase& c = GetParam();
  FakeOptions o;
  o.articles = group_of(1, 20);
  o.capabilities = {"VERSION 2", "READER", "OVER"};
  FakeServer srv(o);
  set_rules(c.rules);
  set_exchange("0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), c.fetched) << r.message;
  for (auto n : fetched()) EXPECT_EQ(get(std::to_string(n)), o.articles[n]);
  EXPECT_EQ(exchange(), "20 test.a\r\n");
  EXPECT_EQ(r.message, std::string(c.summary) + "\n");
  // Killed and capped articles are never asked for.
  std::set<std::uint64_t> asked;
  for (const std::string& cmd : srv.commands())
    if (cmd.starts_with("ARTICLE ")) asked.insert(std::stoull(cmd.substr(8)));
  EXPECT_EQ(asked, c.fetched);
  std::string named;
  const std::string log = kill_log();
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t lf = log.find('\n', at);
    std::vector<std::string> f;
    for (std::size_t p = at; p <= lf;) {
      const std::size_t tab = std::min(log.find('\t', p), lf);
      f.push_back(log.substr(p, tab - p));
      p = tab + 1;
    }
    ASSERT_EQ(f.size(), 4u) << log;
    EXPECT_EQ(f[0], "test.a");
    EXPECT_EQ(f[2], "<m" + f[1] + "@x>");
    named += (named.empty() ? "" : " ") + f[1] + ":" + f[3].substr(5, f[3].find(':') - 5);
    at = lf + 1;
  }
  EXPECT_EQ(named, c.kill_log) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"KillBySubjectAnyCase", "* kill Subject /cheap pills/\n", range(1, 20, {3, 11}),
                 "test.a: 18 articles, 2 killed, mark 20", "3:1 11:1"},
        RuleCase{"KeepWinsOverKill", "* kill Subject /cheap/\n*  keep Subject /^Re:/\n",
                 range(1, 20, {3}), "test.a: 19 articles, 1 killed, mark 20", "3:1"},
        RuleCase{"CaseCountsWithC", "* kill Subject /CHEAP/c\n", range(1, 20, {3}),
                 "test.a: 19 articles, 1 killed, mark 20", "3:1"},
        RuleCase{"Bytes", "# big ones\ntest.* bytes 20000\n", range(1, 20, {5}),
                 "test.a: 19 articles, 1 killed, mark 20", "5:2"},
        RuleCase{"Lines", "* lines 300\n", range(1, 20, {7}),
                 "test.a: 19 articles, 1 killed, mark 20", "7:1"},
        RuleCase{"Older", "* older 365\n", range(1, 20, {9}),
                 "test.a: 19 articles, 1 killed, mark 20", "9:1"},
        RuleCase{"Crossposts", "* crossposts 3\n", range(1, 20, {13}),
                 "test.a: 19 articles, 1 killed, mark 20", "13:1"},
        RuleCase{"FirstLimitLineWins", "test.a bytes 40000\n* bytes 100\n", range(1, 20),
                 "test.a: 20 articles, mark 20", ""},
        RuleCase{"ExcludedByWildmat", "test.*,!test.a kill Subject /article/\n", range(1, 20),
                 "test.a: 20 articles, mark 20", ""},
        RuleCase{"CapTakesTheNewest", "test.* max 4\n", range(17, 20),
                 "test.a: 4 articles, 16 passed over by the cap, mark 20", ""},
        RuleCase{"CapCountsOnlyWhatNoFilterKills",
                 "* max 3\n* kill Subject /article (19|2.)/\n",
                 {16, 17, 18},
                 "test.a: 3 articles, 2 killed, 15 passed over by the cap, mark 20",
                 "19:2 20:2"},
        RuleCase{"EveryKindAtOnce",
                 "* kill Subject /pills/\n* keep Subject /scam/\n* bytes 20000\n* lines 300\n"
                 "* older 365\n* crossposts 3\n",
                 range(1, 20, {3, 5, 7, 9, 13}), "test.a: 15 articles, 5 killed, mark 20",
                 "3:1 5:3 7:4 9:5 13:6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Select, ACapOnAGroupOfTenThousandNewTakesTheNewestFiftyAtTwoRoundTrips) {
  FakeOptions o;
  for (std::uint64_t n = 1; n <= 10000; ++n)
    o.articles[n] = "Subject: " + std::to_string(n) + "\n\n.\n";
  o.capabilities = {"VERSION 2", "READER", "OVER"};
  FakeServer srv(o);
  env["ARTPULL_WINDOW"] = "64";
  set_rules("test.* max 50\n");
  set_exchange("0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), range(9951, 10000));
  EXPECT_EQ(get("9951"), o.articles[9951]);
  EXPECT_EQ(exchange(), "10000 test.a\r\n");
  EXPECT_EQ(r.message, "test.a: 50 articles, 9950 passed over by the cap, mark 10000\n");
  EXPECT_EQ(kill_log(), "");
  std::vector<std::string> seen;
  for (auto& f : srv.flights()) seen.push_back(verbs(f));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "CAPABILITIES GROUP OVER");
  EXPECT_TRUE(seen[1].starts_with("ARTICLE*")) << seen[1];
}

struct WayCase {
  const char* name;
  std::vector<std::string> capabilities;
  std::set<std::string> unknown;
  const char* tls;  // ARTPULL_TLS
  const char* line;
  std::vector<std::string> flights;  // the first ones
  const char* said;                  // what comes before the summary
};

void PrintTo(const WayCase& c, std::ostream* os) {
  *os << c.name;
}

class Ways : public Select, public ::testing::WithParamInterface<WayCase> {};

// A quiet group costs one round trip with rules as without; the overview
// comes by OVER, by XOVER where the server has no OVER, by HEAD where it has
// neither, said once; the same articles are killed every way.
TEST_P(Ways, TheOverviewAsTheServerHasItAndAQuietGroupAtOneRoundTrip) {
  const WayCase& c = GetParam();
  FakeOptions o;
  o.articles = group_of(1, 20);
  o.capabilities = c.capabilities;
  o.unknown_verbs = c.unknown;
  FakeServer srv(o);
  env["ARTPULL_TLS"] = c.tls;
  set_rules("* kill Subject /pills/\n* bytes 20000\n");
  set_exchange(c.line);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  const bool quiet = std::string(c.line) == "20 test.a\r\n";
  EXPECT_EQ(fetched(), quiet ? std::set<std::uint64_t>{} : range(16, 20)) << r.message;
  EXPECT_EQ(exchange(), "20 test.a\r\n");
  const std::string summary =
      quiet ? "test.a: 0 articles, mark 20\n" : "test.a: 5 articles, mark 20\n";
  std::string said;
  for (std::string_view rest = c.said; !rest.empty(); rest.remove_prefix(rest.find('\n') + 1))
    said += "artpull: " + srv.address() +
            " test.a: " + std::string(rest.substr(0, rest.find('\n') + 1));
  EXPECT_EQ(r.message, said + summary);
  std::vector<std::string> seen;
  for (auto& f : srv.flights()) seen.push_back(verbs(f));
  seen.resize(std::min(seen.size(), c.flights.size()));
  EXPECT_EQ(seen, c.flights);
}

const std::vector<std::string> kOver = {"VERSION 2", "READER", "OVER"};
const std::vector<std::string> kNoOver = {"VERSION 2", "READER"};

INSTANTIATE_TEST_SUITE_P(
    Table, Ways,
    ::testing::Values(
        WayCase{"QuietTlsOff",
                kOver,
                {},
                "off",
                "20 test.a\r\n",
                {"CAPABILITIES GROUP OVER", "QUIT"},
                ""},
        WayCase{"QuietTlsTry",
                kOver,
                {},
                "try",
                "20 test.a\r\n",
                {"CAPABILITIES", "GROUP OVER", "QUIT"},
                ""},
        WayCase{"QuietWithoutOverAsksXoverAndSaysNothing",
                kNoOver,
                {"OVER"},
                "try",
                "20 test.a\r\n",
                {"CAPABILITIES", "GROUP XOVER", "QUIT"},
                ""},
        WayCase{"BusyOver",
                kOver,
                {},
                "try",
                "15 test.a\r\n",
                {"CAPABILITIES", "GROUP OVER", "ARTICLE*4"},
                ""},
        WayCase{"BusyNoOverListed",
                kNoOver,
                {"OVER"},
                "try",
                "15 test.a\r\n",
                {"CAPABILITIES", "GROUP XOVER", "ARTICLE*4"},
                "the server lists no OVER; the rules see the articles through XOVER\n"},
        WayCase{"OverRefusedThoughAskedAtOnce",
                {},
                {"OVER"},
                "off",
                "15 test.a\r\n",
                {"CAPABILITIES GROUP OVER", "XOVER", "ARTICLE*4"},
                "the server does not serve OVER; the rules see the articles through XOVER\n"},
        WayCase{"NeitherOverNorXover",
                kNoOver,
                {"OVER", "XOVER"},
                "try",
                "15 test.a\r\n",
                {"CAPABILITIES", "GROUP XOVER", "LISTGROUP", "HEAD*4"},
                "the server lists no OVER; the rules see the articles through XOVER\n"
                "the server does not serve XOVER; the rules see the articles by the head of "
                "each (HEAD)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Select, RulesForOtherGroupsLeaveTheFlightAsItWas) {
  FakeOptions o;
  o.articles = group_of(1, 20);
  o.capabilities = kOver;
  FakeServer srv(o);
  set_rules("alt.* kill Subject /./\n# test.a max 1\n");
  set_exchange("18 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), range(19, 20));
  EXPECT_EQ(verbs(srv.flights().at(0)), "CAPABILITIES GROUP ARTICLE*4");
  EXPECT_FALSE(th::exists(dir.a("kill.log")));
}

// A run cut short logs the killed articles its mark passed, and the next
// run the rest: each once, none passed unlogged.
TEST_F(Select, ABrokenRunLogsWhatItsMarkPassedAndTheNextRunTheRest) {
  FakeOptions o;
  o.articles = group_of(1, 20);
  o.capabilities = kOver;
  o.cut_in = 8;
  o.cut_after = 10;
  o.cut_once = true;
  FakeServer srv(o);
  set_rules("* kill Subject /pills/\n");
  set_exchange("0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, artpull::kFailed) << r.message;
  EXPECT_EQ(fetched(), range(1, 7, {3}));
  EXPECT_EQ(exchange(), "7 test.a\r\n");
  EXPECT_TRUE(r.message.ends_with("test.a: 6 articles, 1 killed, mark 7\n")) << r.message;
  EXPECT_EQ(kill_log(), "test.a\t3\t<m3@x>\tline 1: * kill Subject /pills/\n");
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), range(1, 20, {3, 11}));
  EXPECT_EQ(r.message, "test.a: 12 articles, 1 killed, mark 20\n");
  EXPECT_EQ(kill_log(),
            "test.a\t3\t<m3@x>\tline 1: * kill Subject /pills/\n"
            "test.a\t11\t<m11@x>\tline 1: * kill Subject /pills/\n");
}

// A rules file that is none, or a kill log that cannot be, is a set-up
// error: no connection, the line as it was.
TEST_F(Select, ABadRulesFileOrKillLogFetchesNothing) {
  FakeOptions o;
  o.articles = group_of(1, 20);
  FakeServer srv(o);
  set_exchange("0 test.a\r\n");
  set_rules("# fine\n* max 5\ncomp.* kill Subject spam\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_EQ(r.message, "artpull: the rules file " + rules() +
                           " (ARTPULL_RULES), line 3: the expression stands between slashes: "
                           "kill FIELD /ERE/, or /ERE/c for one in which the letter case "
                           "counts; nothing done\n");
  env["ARTPULL_RULES"] = runner.setting_path(dir.a("missing.txt"));
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_TRUE(r.message.starts_with("artpull: cannot read the rules file")) << r.message;
  env["ARTPULL_RULES"] = runner.setting_path(rules());
  set_rules("* bytes 10\n");
  env["ARTPULL_KILL_LOG"] = runner.setting_path(dir.a("killed"));
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_TRUE(r.message.find("needs a name with an extension") != std::string::npos) << r.message;
  env["ARTPULL_KILL_LOG"] = runner.setting_path(dir.a("no-such-dir/kill.log"));
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_TRUE(r.message.starts_with("artpull: cannot open the kill log")) << r.message;
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_EQ(exchange(), "0 test.a\r\n");
  EXPECT_EQ(fetched(), std::set<std::uint64_t>{});
}

// ---- parked groups and comments ---------------------------------------------------

struct ParkedCase {
  const char* line;
  std::vector<std::string> args;  // after the server
};

TEST_F(Select, AParkedOrCommentLineIsLeftAsItIsWithoutAServer) {
  FakeOptions o;
  o.articles = group_of(1, 3);
  o.group = "comp.dead";
  FakeServer srv(o);
  const ParkedCase cases[] = {
      {"#comp.dead\r\n", {"comp.dead"}},  // the last word, as the drivers pass it
      {"#comp.dead\r\n", {"#comp.dead"}},   {"4711 #comp.dead\r\nsecond line\r\n", {"#comp.dead"}},
      {"# my groups\r\n", {"groups"}},      {"#\r\n", {}},
      {"  #indented comment", {"comment"}},
  };
  for (const ParkedCase& c : cases) {
    set_exchange(c.line);
    std::vector<std::string> args = {srv.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = call(args);
    EXPECT_EQ(r.status, kDone) << c.line;
    EXPECT_EQ(r.message, "") << c.line;
    EXPECT_EQ(exchange(), c.line);
  }
  EXPECT_EQ(srv.connections(), 0);
}

// Both drivers hand parked and comment lines to the fetcher like any other;
// the fetcher leaves them, the list keeps them, and the run ends with 0.
TEST_F(Select, BothDriversKeepParkedAndCommentLinesAndFetchTheRest) {
  FakeOptions o;
  o.articles = group_of(1, 3);
  FakeServer srv(o);
  const std::string groups =
      "# the groups of this list\r\n#comp.dead\r\n2 test.a\r\n4711 #alt.gone\r\n";
  struct Driver {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::string server_line;
  };
  const Driver drivers[] = {
      {"tolvera", TOLVERA_PATH, {srv.address()}, ""},
      {"tolvera2", TOLVERA2_PATH, {ARTPULL_PATH}, "SERVER=" + srv.address() + "\r\n"},
  };
  for (const Driver& d : drivers) {
    // Each driver in a tree of its own, with the settings of this one's.
    ft::Fetcher tree(ft::program());
    tree.env = {{"ARTPULL_KEEP", "0"}, {"ARTPULL_TIMEOUT", "10"}};
    tree.list(d.server_line + groups);
    th::RunSpec s = tree.spec_of(d.path, d.args);
    // tolvera finds artpull.exe along PATH: beside the program, in the build.
    s.path_dir = std::filesystem::path(ARTPULL_PATH).parent_path().string();
    s.stdin_bytes = std::string(4096, 'k');  // tolvera reads its key checks: none is Esc
    s.timeout_ms = 60000;
    const th::RunResult driven = th::run(s);
    EXPECT_EQ(ft::outcome_of(driven).status, 0) << d.name << ": " << driven.describe();
    EXPECT_EQ(
        tree.get("groups.id"),
        d.server_line + "# the groups of this list\r\n#comp.dead\r\n3 test.a\r\n4711 #alt.gone\r\n")
        << d.name << ": " << driven.describe();
    EXPECT_EQ(tree.get("news.dmp"),
              "#! rnews " + std::to_string(o.articles[3].size()) + "\n" + o.articles[3])
        << d.name;
  }
}

// Without OVER or XOVER the heads come by HEAD through a window that is
// free to grow: each wanted number is asked once, in order, and the rules
// see every head.
TEST_F(Select, HeadsThroughAGrowingWindowAreEachAskedOnceInOrder) {
  constexpr std::uint64_t kLast = 1500;
  FakeOptions o;
  std::set<std::uint64_t> kept, asked;
  for (std::uint64_t n = 1; n <= kLast; ++n) {
    if (n % 250 == 7) continue;  // gone from the group
    const bool spam = n % 100 == 0;
    o.articles[n] = "Subject: " + std::string(spam ? "pills " : "article ") + std::to_string(n) +
                    "\nMessage-ID: <h" + std::to_string(n) + "@x>\n\nbody\n";
    asked.insert(n);
    if (!spam) kept.insert(n);
  }
  o.capabilities = kNoOver;
  o.unknown_verbs = {"OVER", "XOVER"};
  FakeServer srv(o);
  env.erase("ARTPULL_WINDOW");
  env["ARTPULL_WINDOW_MAX"] = "1000";
  set_rules("* kill Subject /pills/\n");
  set_exchange("0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), kept);
  EXPECT_EQ(exchange(), std::to_string(kLast) + " test.a\r\n");
  std::vector<std::uint64_t> heads;
  for (const std::string& c : srv.commands())
    if (c.starts_with("HEAD ")) heads.push_back(std::stoull(c.substr(5)));
  EXPECT_EQ(heads, std::vector<std::uint64_t>(asked.begin(), asked.end()));
}

}  // namespace
