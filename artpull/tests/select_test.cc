// Rules against the scripted server: which articles are fetched, where the
// mark goes, what the summary and the kill log say, how many round trips a
// group costs, and how a server without OVER or XOVER is read; parked and
// comment lines of the group list, by hand and through both drivers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using artpull::kDone;
using artpull::kRefused;
using artpull::TlsUse;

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

struct Outcome {
  int status = -1;
  std::string message;
};

class Select : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/artpull-select.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    settings_.timeout = std::chrono::seconds(10);
    settings_.window = 4;
    settings_.keep = std::chrono::seconds(0);
    settings_.tls = TlsUse::kOff;
    settings_.netrc = (dir_ / "netrc.txt").string();
    settings_.rules = (dir_ / "rules.txt").string();
    settings_.kill_log = (dir_ / "kill.log").string();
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

  // The article files, by number.
  std::set<std::uint64_t> fetched() {
    std::set<std::uint64_t> s;
    for (auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.find('.') == std::string::npos) s.insert(std::stoull(name));
    }
    return s;
  }
  std::string kill_log() { return fs::exists(settings_.kill_log) ? slurp(settings_.kill_log) : ""; }

  fs::path old_, dir_;
  artpull::Settings settings_;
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
  spit(settings_.rules, c.rules);
  spit("group.id", "0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), c.fetched) << r.message;
  for (auto n : fetched()) EXPECT_EQ(slurp(std::to_string(n)), o.articles[n]);
  EXPECT_EQ(slurp("group.id"), "20 test.a\r\n");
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
  settings_.window = 64;
  spit(settings_.rules, "test.* max 50\n");
  spit("group.id", "0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), range(9951, 10000));
  EXPECT_EQ(slurp("9951"), o.articles[9951]);
  EXPECT_EQ(slurp("group.id"), "10000 test.a\r\n");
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
  TlsUse tls;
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
  settings_.tls = c.tls;
  spit(settings_.rules, "* kill Subject /pills/\n* bytes 20000\n");
  spit("group.id", c.line);
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  const bool quiet = std::string(c.line) == "20 test.a\r\n";
  EXPECT_EQ(fetched(), quiet ? std::set<std::uint64_t>{} : range(16, 20)) << r.message;
  EXPECT_EQ(slurp("group.id"), "20 test.a\r\n");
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
                TlsUse::kOff,
                "20 test.a\r\n",
                {"CAPABILITIES GROUP OVER", "QUIT"},
                ""},
        WayCase{"QuietTlsTry",
                kOver,
                {},
                TlsUse::kTry,
                "20 test.a\r\n",
                {"CAPABILITIES", "GROUP OVER", "QUIT"},
                ""},
        WayCase{"QuietWithoutOverAsksXoverAndSaysNothing",
                kNoOver,
                {"OVER"},
                TlsUse::kTry,
                "20 test.a\r\n",
                {"CAPABILITIES", "GROUP XOVER", "QUIT"},
                ""},
        WayCase{"BusyOver",
                kOver,
                {},
                TlsUse::kTry,
                "15 test.a\r\n",
                {"CAPABILITIES", "GROUP OVER", "ARTICLE*4"},
                ""},
        WayCase{"BusyNoOverListed",
                kNoOver,
                {"OVER"},
                TlsUse::kTry,
                "15 test.a\r\n",
                {"CAPABILITIES", "GROUP XOVER", "ARTICLE*4"},
                "the server lists no OVER; the rules see the articles through XOVER\n"},
        WayCase{"OverRefusedThoughAskedAtOnce",
                {},
                {"OVER"},
                TlsUse::kOff,
                "15 test.a\r\n",
                {"CAPABILITIES GROUP OVER", "XOVER", "ARTICLE*4"},
                "the server does not serve OVER; the rules see the articles through XOVER\n"},
        WayCase{"NeitherOverNorXover",
                kNoOver,
                {"OVER", "XOVER"},
                TlsUse::kTry,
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
  spit(settings_.rules, "alt.* kill Subject /./\n# test.a max 1\n");
  spit("group.id", "18 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kDone) << r.message;
  EXPECT_EQ(fetched(), range(19, 20));
  EXPECT_EQ(verbs(srv.flights().at(0)), "CAPABILITIES GROUP ARTICLE*4");
  EXPECT_FALSE(fs::exists(settings_.kill_log));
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
  spit(settings_.rules, "* kill Subject /pills/\n");
  spit("group.id", "0 test.a\r\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, artpull::kFailed) << r.message;
  EXPECT_EQ(fetched(), range(1, 7, {3}));
  EXPECT_EQ(slurp("group.id"), "7 test.a\r\n");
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
  spit("group.id", "0 test.a\r\n");
  const std::string rules = settings_.rules;
  spit(rules, "# fine\n* max 5\ncomp.* kill Subject spam\n");
  Outcome r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_EQ(r.message, "artpull: the rules file " + rules +
                           " (ARTPULL_RULES), line 3: the expression stands between slashes: "
                           "kill FIELD /ERE/, or /ERE/c for one in which the letter case "
                           "counts; nothing done\n");
  settings_.rules = (dir_ / "missing.txt").string();
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_TRUE(r.message.starts_with("artpull: cannot read the rules file")) << r.message;
  settings_.rules = rules;
  spit(rules, "* bytes 10\n");
  settings_.kill_log = (dir_ / "killed").string();
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_TRUE(r.message.find("needs a name with an extension") != std::string::npos) << r.message;
  settings_.kill_log = (dir_ / "no-such-dir" / "kill.log").string();
  r = fetch(srv.address());
  EXPECT_EQ(r.status, kRefused);
  EXPECT_TRUE(r.message.starts_with("artpull: cannot open the kill log")) << r.message;
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_EQ(slurp("group.id"), "0 test.a\r\n");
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
    spit("group.id", c.line);
    std::vector<std::string> args = {"artpull", srv.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(artpull::run(args, settings_, err), kDone) << c.line;
    EXPECT_EQ(std::ftell(err), 0) << c.line;
    std::fclose(err);
    EXPECT_EQ(slurp("group.id"), c.line);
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
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string(*e).starts_with("ARTPULL_") && !std::string(*e).starts_with("TOLVERA_"))
      env.push_back(*e);
  env.push_back("ARTPULL_KEEP=0");
  env.push_back("ARTPULL_TIMEOUT=10");
  const std::string bin = fs::path(ARTPULL_PATH).parent_path().string();
  struct Driver {
    const char* name;
    std::vector<std::string> argv;
    std::string list;  // what it reads and writes back
    std::string server_line;
  };
  const Driver drivers[] = {
      {"tolvera", {TOLVERA_PATH, srv.address()}, "groups.id", ""},
      {"tolvera2", {TOLVERA2_PATH, ARTPULL_PATH}, "groups.id", "SERVER=" + srv.address() + "\r\n"},
  };
  for (const Driver& d : drivers) {
    const fs::path work = dir_ / d.name;
    fs::create_directory(work);
    spit(work / d.list, d.server_line + groups);
    spit(dir_ / "keys", std::string(4096, 'k'));  // tolvera reads its key checks: none is Esc
    std::vector<std::string> denv = env;
    for (auto& e : denv)
      if (e.starts_with("PATH=")) e = "PATH=" + bin + ":" + e.substr(5);
    const pid_t pid = start_program(work, d.argv, denv, (dir_ / "keys").string(),
                                    (dir_ / (std::string(d.name) + ".out")).string());
    EXPECT_EQ(finish_in_time(pid, std::chrono::seconds(60)), 0)
        << d.name << ": " << slurp(dir_ / (std::string(d.name) + ".out"));
    EXPECT_EQ(
        slurp(work / d.list),
        d.server_line + "# the groups of this list\r\n#comp.dead\r\n3 test.a\r\n4711 #alt.gone\r\n")
        << d.name << ": " << slurp(dir_ / (std::string(d.name) + ".out"));
    const std::string batch = slurp(work / "news.dmp");
    EXPECT_EQ(batch, "#! rnews " + std::to_string(o.articles[3].size()) + "\n" + o.articles[3])
        << d.name;
  }
}

}  // namespace
