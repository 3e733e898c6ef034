// The fetcher's texts: server argument, settings, netrc, article ranges and
// the unstuffing of data blocks.
#include "artpull/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "artpull/tests/support.h"
#include "artpull/unstuff.h"
#include "tests/harness.h"

using namespace artpull;

namespace {

// One row of the server table. When ok is false the other fields are placeholders that the loop
// does not compare.
struct ServerCase {
  const char* text;
  bool ok;
  const char* host;
  int port;
  bool tls;
};

// The rows pin down that scheme and host are matched without regard to case and the host comes
// back in lower case, without the brackets of an IPv6 address. With no port given, nntps yields
// 563 and the rest 119. An explicit port replaces that number but not the TLS choice, so NNTPS
// with 9563 still has tls set. A port must be plain digits from 1 to 65535.
TEST(ParseServer, Table) {
  const ServerCase cases[] = {
      {"news.example.org", true, "news.example.org", 119, false},
      {"NEWS.Example.ORG:1199", true, "news.example.org", 1199, false},
      {"127.0.0.1:12000", true, "127.0.0.1", 12000, false},
      {"nntps://news.example", true, "news.example", 563, true},
      {"NNTPS://NEWS.EXAMPLE:9563", true, "news.example", 9563, true},
      {"nntp://news.example", true, "news.example", 119, false},
      {"[::1]:1119", true, "::1", 1119, false},
      {"nntps://[2001:DB8::1]", true, "2001:db8::1", 563, true},
      {"", false, "", 0, false},
      {"host:", false, "", 0, false},
      {"host:0", false, "", 0, false},
      {"host:65536", false, "", 0, false},
      {"host:12ab", false, "", 0, false},
      {"host:+12", false, "", 0, false},
      {"ho st", false, "", 0, false},
      {"host/path", false, "", 0, false},
      {"nntps://", false, "", 0, false},
      {"[::1", false, "", 0, false},
      {"[::1]x", false, "", 0, false},
      {"http://host", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto e = parse_server(c.text);
    // A wrong verdict ends the test here; a text refused as expected has no value to look into,
    // hence the skip that follows.
    ASSERT_EQ(e.has_value(), c.ok) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->host, c.host) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
    EXPECT_EQ(e->tls, c.tls) << c.text;
  }
}

TEST(ParseSettings, DefaultsValuesAndRefusals) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so each later assignment to env changes what this same lookup
  // returns. Null stands for an unset variable; any other pointer belongs to the map's string and
  // lasts only until env is replaced.
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  std::string msg;
  auto s = read_settings(get, msg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->new_max, 100u);
  EXPECT_EQ(s->timeout, std::chrono::seconds(60));
  EXPECT_TRUE(s->netrc.empty());
  EXPECT_EQ(s->sync, SyncArticles::kWhereMarksAreOurs);
  EXPECT_EQ(s->window, 64u);
  EXPECT_EQ(s->window_use, WindowUse::kGrowing);
  EXPECT_EQ(s->window_max, 512u);
  EXPECT_EQ(s->connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(s->tls, TlsUse::kTry);
  EXPECT_EQ(s->plain_auth, PlainAuth::kRefused);
  EXPECT_EQ(s->max_article, 0u);
  EXPECT_EQ(s->keep, std::chrono::seconds(5));

  // Assigning replaces the whole map, so nothing set in an earlier step lingers. That is why the
  // timeout is expected at its default of 60 seconds again below, beside a connect timeout of 1.5
  // seconds read as 1500 ms.
  env = {{"ARTPULL_CONNECT_TIMEOUT", "1.5"},
         {"ARTPULL_TLS", "require"},
         {"ARTPULL_PLAIN_AUTH", "1"},
         {"ARTPULL_MAX_ARTICLE", "1000000"},
         {"ARTPULL_KEEP", "0"},
         {"ARTPULL_WINDOW_MAX", "1000"}};
  s = read_settings(get, msg);
  ASSERT_TRUE(s) << msg;
  EXPECT_EQ(s->window_max, 1000u);
  // Raising the window's limit alone leaves the window growing; it takes ARTPULL_WINDOW itself, as
  // in the last accepted set below, to make it fixed.
  EXPECT_EQ(s->window_use, WindowUse::kGrowing);
  EXPECT_EQ(s->connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(s->timeout, std::chrono::seconds(60));
  EXPECT_EQ(s->tls, TlsUse::kRequire);
  EXPECT_EQ(s->plain_auth, PlainAuth::kAllowed);
  EXPECT_EQ(s->max_article, 1000000u);
  // Zero is a valid value here, unlike for the two timeouts, which refuse it.
  EXPECT_EQ(s->keep, std::chrono::seconds(0));
  env = {{"ARTPULL_TLS", "off"}, {"ARTPULL_SYNC", "0"}};
  s = read_settings(get, msg);
  ASSERT_TRUE(s) << msg;
  EXPECT_EQ(s->tls, TlsUse::kOff);
  EXPECT_EQ(s->sync, SyncArticles::kNever);
  // The defaults' words too stand for what they say.
  env = {{"ARTPULL_TLS", "try"}, {"ARTPULL_PLAIN_AUTH", "0"}};
  s = read_settings(get, msg);
  ASSERT_TRUE(s) << msg;
  EXPECT_EQ(s->tls, TlsUse::kTry);
  EXPECT_EQ(s->plain_auth, PlainAuth::kRefused);

  env = {{"ARTPULL_NEW_MAX", "0"},      {"ARTPULL_TIMEOUT", "0.25"},     {"ARTPULL_WINDOW", "7"},
         {"ARTPULL_NETRC", "/x/netrc"}, {"ARTPULL_CAFILE", "/x/ca.pem"}, {"ARTPULL_SYNC", "1"},
         {"ARTPULL_KEEP", "3600"}};
  s = read_settings(get, msg);
  ASSERT_TRUE(s) << msg;
  EXPECT_EQ(s->new_max, 0u);
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s->window, 7u);
  EXPECT_EQ(s->window_use, WindowUse::kFixed);
  EXPECT_EQ(s->netrc, "/x/netrc");
  EXPECT_EQ(s->ca_file, "/x/ca.pem");
  EXPECT_EQ(s->sync, SyncArticles::kAlways);
  EXPECT_EQ(s->keep, std::chrono::seconds(3600));

  // Several rows sit one step outside a range, such as 1001, 86401 and 3601, and "REQUIRE" shows
  // that the words are matched with their case.
  const std::pair<const char*, const char*> bad[] = {
      {"ARTPULL_NEW_MAX", "-1"},        {"ARTPULL_NEW_MAX", "ten"},
      {"ARTPULL_WINDOW", "0"},          {"ARTPULL_WINDOW", "1001"},
      {"ARTPULL_TIMEOUT", "0"},         {"ARTPULL_TIMEOUT", "5s"},
      {"ARTPULL_TIMEOUT", "-3"},        {"ARTPULL_TIMEOUT", "1e3"},
      {"ARTPULL_TIMEOUT", "86401"},     {"ARTPULL_SYNC", "yes"},
      {"ARTPULL_CONNECT_TIMEOUT", "0"}, {"ARTPULL_TLS", "yes"},
      {"ARTPULL_TLS", "REQUIRE"},       {"ARTPULL_PLAIN_AUTH", "on"},
      {"ARTPULL_MAX_ARTICLE", "1k"},    {"ARTPULL_MAX_ARTICLE", "-5"},
      {"ARTPULL_KEEP", "3601"},         {"ARTPULL_KEEP", "1.5"},
      {"ARTPULL_WINDOW_MAX", "0"},      {"ARTPULL_WINDOW_MAX", "1001"},
  };
  // What follows "NAME must be " in each refusal.
  const std::map<std::string, std::string> must_be = {
      {"ARTPULL_NEW_MAX", "a whole number of articles"},
      {"ARTPULL_WINDOW", "a number from 1 to 1000"},
      {"ARTPULL_WINDOW_MAX", "a number from 1 to 1000"},
      {"ARTPULL_TIMEOUT", "a number of seconds above 0 and at most one day"},
      {"ARTPULL_CONNECT_TIMEOUT", "a number of seconds above 0 and at most one day"},
      {"ARTPULL_SYNC", "1 or 0 (unset: 1 unless a driver's run keeps the marks)"},
      {"ARTPULL_TLS", "require, try (the default) or off"},
      {"ARTPULL_PLAIN_AUTH", "0 (the default) or 1"},
      {"ARTPULL_MAX_ARTICLE", "a whole number of bytes (0: no limit)"},
      {"ARTPULL_KEEP", "a number of seconds from 0 (no keeper) to 3600"},
  };
  // Each bad value is the only variable set, so the refusal can come from nothing else. The
  // message is emptied first, or the text of the previous row could pass for this one's. A name
  // added to the bad rows needs its words in must_be too, since at() throws for a missing key.
  for (auto [name, value] : bad) {
    env = {{name, value}};
    msg.clear();
    EXPECT_FALSE(read_settings(get, msg)) << name << "=" << value;
    EXPECT_EQ(msg, std::string(name) + " must be " + must_be.at(name));
  }
}

// A number of seconds, as a timeout takes it: a decimal without an exponent,
// in milliseconds rounded up, above 0 and at most the bound (a day).
TEST(ParseSettings, SecondsInMillisecondsRoundedUp) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  };
  // Any fraction of a millisecond counts as a whole one: "1.0000001" is 1000.0001 ms and becomes
  // 1001, while "0.0010000" is exactly 1 ms and stays 1. The bound applies to the exact value, so
  // "86400.0001" is refused though "86400.000" passes. The last row has a value too large for 64
  // bits.
  const Case cases[] = {
      {"90", 90'000},
      {"0.25", 250},
      {".5", 500},
      {"2.", 2'000},
      {"0.0001", 1},
      {"1.0000001", 1'001},
      {"0.0010000", 1},
      {"00010", 10'000},
      {"86400", 86'400'000},
      {"86400.000", 86'400'000},
      {"86400.0001", -1},
      {"86401", -1},
      {"0", -1},
      {"0.000", -1},
      {".", -1},
      {"1.2.3", -1},
      {"+1", -1},
      {"-0", -1},
      {" 1", -1},
      {"1 ", -1},
      {"inf", -1},
      {"nan", -1},
      {"1e3", -1},
      {"0x10", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    std::string msg;
    // Only the timeout is set; every other variable reads as unset. The name is wrapped in a
    // std::string because comparing two char pointers would compare addresses.
    auto s = read_settings(
        [&](const char* n) { return std::string(n) == "ARTPULL_TIMEOUT" ? c.text : nullptr; }, msg);
    ASSERT_EQ(s.has_value(), c.ms >= 0) << '"' << c.text << '"';
    if (s) {
      EXPECT_EQ(s->timeout, std::chrono::milliseconds(c.ms)) << '"' << c.text << '"';
    }
  }
}

// The names that follow `lead` + "ARTPULL_" in `text`, up to the first
// character that cannot be in a name.
std::set<std::string> variables_after(const std::string& text, const std::string& lead) {
  // A set, so that a name found more than once counts once and the order of the text does not
  // matter.
  std::set<std::string> names;
  const std::string start = lead + "ARTPULL_";
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    // Skips the lead but not "ARTPULL_", so the full variable name is collected.
    const std::size_t from = at + lead.size();
    // When the name runs to the end of the text this is npos, and the length computed from it is
    // then cut by substr to what is left. A digit or small letter ends a name, so a variable
    // containing one would be collected short.
    const std::size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", from);
    names.insert(text.substr(from, end - from));
  }
  return names;
}

// The usage printed by --help, the manual's list of variables and the rows
// name the same variables; a bounded count's refusal names its bound.
TEST(SettingRows, SameInTheUsageAndTheManual) {
  th::RunSpec spec;
  spec.program = ARTPULL_PATH;
  spec.args = {"--help"};
  spec.stdin_mode = th::StdinMode::kDevNull;
  spec.timeout_ms = 60000;
  const th::RunResult help = th::run(spec);
  ASSERT_TRUE(help.exited_with(0)) << help.describe();
  // Both streams are joined, so the test does not depend on which one the usage goes to.
  const std::string usage = help.out + help.err;
  // An unreadable manual becomes an empty text, which yields no names and shows up in the
  // comparison with the rows at the end.
  const std::string manual = th::read_file(ARTPULL_MANUAL).value_or("");

  std::set<std::string> rows;
  for (const env::Row<Settings>& row : setting_rows()) {
    rows.insert(row.spec.name);
    // A count whose upper end is the largest 64-bit value has no bound worth naming. For any
    // other, the digits must occur in the refusal: a high of 1000 needs "1000" somewhere in
    // must_be.
    const bool bounded = row.spec.kind == env::Kind::kCount &&
                         row.spec.range.high != std::numeric_limits<std::uint64_t>::max();
    if (!bounded) continue;
    EXPECT_NE(row.spec.must_be.find(std::to_string(row.spec.range.high)), std::string::npos)
        << row.spec.name;
  }
  // Equality of the sets catches both a row that is not documented and a documented name that has
  // no row. The newline in each lead restricts the search to names that begin an entry, so a
  // mention in running text does not count.
  EXPECT_EQ(variables_after(usage, "\n  "), rows) << usage;
  EXPECT_EQ(variables_after(manual, "\n.It Ev "), rows);
}

TEST(Netrc, EntryForTheHostOrTheDefault) {
  // The blank line after the macro matters: it ends the macdef, whose body holds a decoy machine
  // entry for b.example. Finding bob rather than mallory proves that the body was skipped, and
  // that host names match without regard to case. Carol's entry has no password and gives an empty
  // one instead of falling through to the default.
  const char text[] =
      "# a comment is just words here\n"
      "machine a.example login alice password one\n"
      "macdef init\ncd /pub\nmachine b.example login mallory password evil\n\n"
      "machine B.EXAMPLE login bob password \"two words\"\n"
      "machine c.example login carol\n"
      "default login anon password guest\n";
  struct Case {
    const char* host;
    const char* user;  // null: none
    const char* password;
  } cases[] = {
      {"a.example", "alice", "one"},
      {"b.example", "bob", "two words"},
      {"c.example", "carol", ""},
      {"elsewhere", "anon", "guest"},
  };
  for (const auto& c : cases) {
    auto l = netrc_login(text, c.host);
    ASSERT_TRUE(l) << c.host;
    EXPECT_EQ(l->user, c.user) << c.host;
    EXPECT_EQ(l->password, c.password) << c.host;
  }
  EXPECT_FALSE(netrc_login("machine a.example login alice password one\n", "b.example"));
  // An entry that matches the host but names no login counts as no login at all.
  EXPECT_FALSE(netrc_login("machine a.example password one\n", "a.example"));
  EXPECT_FALSE(netrc_login("", "a.example"));
}

TEST(Plan, WhichNumbersToAskFor) {
  // One group's state and the expected request. Without a mark the group is new and at most
  // new_max of the newest articles are wanted: high 500 with new_max 100 starts at 500 - 100 + 1 =
  // 401. A mark above high is treated the same way, so 12 against 1..10 with new_max 3 starts at
  // 8.
  struct Case {
    std::optional<std::uint64_t> mark;
    std::uint64_t low, high, count, new_max;
    std::uint64_t first, last, after;  // first > last: nothing
  } cases[] = {
      {std::nullopt, 1, 500, 500, 100, 401, 500, 500},
      {std::nullopt, 450, 500, 51, 100, 450, 500, 500},
      {std::nullopt, 1, 50, 50, 100, 1, 50, 50},
      {std::nullopt, 1, 500, 500, 0, 1, 0, 500},
      {std::nullopt, 1, 0, 0, 100, 1, 0, 0},        // empty group
      {std::nullopt, 101, 100, 0, 100, 1, 0, 100},  // emptied group
      {7, 1, 10, 10, 100, 8, 10, 10},
      {7, 20, 30, 11, 100, 20, 30, 30},  // 8..19 expired
      {10, 1, 10, 10, 100, 1, 0, 10},
      {12, 1, 10, 10, 100, 1, 10, 10},  // mark above the server's newest: renumbered
      {12, 1, 10, 10, 3, 8, 10, 10},
      {12, 1, 10, 10, 0, 1, 0, 10},
      {5, 11, 10, 0, 100, 1, 0, 10},  // all expired
  };
  for (const auto& c : cases) {
    Plan p = plan(c.mark, c.low, c.high, c.count, c.new_max);
    // Any range with first above last means nothing to ask for, so the exact pair is not compared.
    // The mark is checked regardless, since it moves to the server's high even when no article is
    // requested.
    const bool none = c.first > c.last;
    EXPECT_EQ(p.first > p.last, none) << c.low << " " << c.high;
    if (!none) {
      EXPECT_EQ(p.first, c.first) << c.low << " " << c.high;
      EXPECT_EQ(p.last, c.last) << c.low << " " << c.high;
    }
    EXPECT_EQ(p.mark_after, c.after) << c.low << " " << c.high;
  }
}

struct BlockCase {
  const char* wire;
  const char* article;
  std::size_t used;  // bytes up to and including the terminator
};

// Every split of the stream into two chunks gives the same article.
TEST(Unstuffer, TableInAnySplit) {
  // A dot that starts a line is dropped whatever follows it, and CR LF becomes LF, while a CR
  // elsewhere is kept: "a\r\r\n" gives "a\r\n". In the row with "..a" and ".b" the lines take 5, 4
  // and 3 bytes, hence 12 used.
  const BlockCase cases[] = {
      {".\r\n", "", 3},
      {"a\r\nb\r\n.\r\n", "a\nb\n", 9},
      {"a\nb\n.\n", "a\nb\n", 6},
      {"..\r\n.\r\n", ".\n", 7},
      {"...\r\n.\r\n", "..\n", 8},
      {"..a\r\n.b\r\n.\r\n", ".a\nb\n", 12},
      {"a\rb\r\n.\r\n", "a\rb\n", 8},
      {"a\r\r\n.\r\n", "a\r\n", 7},
      {"a\r\rb\r\n.\r\n", "a\r\rb\n", 9},
      {".\rx\r\n.\r\n", "\rx\n", 8},
      {"\r\n\r\n.\r\nNEXT", "\n\n", 7},
      {"x.\r\n.\r\n", "x.\n", 7},
  };
  for (const auto& c : cases) {
    std::string wire = c.wire;
    // Both ends are included, so one of the chunks may be empty. A new Unstuffer for each split
    // keeps state from leaking between rounds; within a round it must remember a CR or dot that
    // ended the first chunk.
    for (std::size_t split = 0; split <= wire.size(); ++split) {
      Unstuffer u;
      std::string out;
      bool done = false;
      std::size_t used = u.feed(wire.data(), split, out, done);
      // Without a terminator the first chunk must have been consumed whole, as the second call
      // starts right at the split. Once it was seen, nothing more is fed: with "NEXT" split at 9,
      // the first call reports 7 and leaves "NE" alone.
      if (!done) used += u.feed(wire.data() + split, wire.size() - split, out, done);
      EXPECT_TRUE(done) << c.wire << " split " << split;
      EXPECT_EQ(out, c.article) << c.wire << " split " << split;
      EXPECT_EQ(used, c.used) << c.wire << " split " << split;
    }
  }
}

TEST(GroupLine, ReadAndWritten) {
  EXPECT_EQ(first_line("12 a.b\r\nmore"), "12 a.b");
  EXPECT_EQ(first_line("12 a.b\x1a\r\n"), "12 a.b");
  // A bare LF does not end the line, but a CR at the very end is dropped even with no LF after it.
  EXPECT_EQ(first_line("12 a.b\ny\r"), "12 a.b\ny");
  EXPECT_EQ(format_group_line(12, "a.b"), "12 a.b\r\n");
  // The largest 64-bit number must survive, along with blanks before, between and after the
  // fields. One more, below, has to be refused rather than wrap round to 0.
  auto g = parse_group_line("  18446744073709551615   a.b ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mark, 18446744073709551615ull);
  EXPECT_EQ(g->group, "a.b");
  EXPECT_FALSE(parse_group_line("18446744073709551616 a.b"));
  EXPECT_FALSE(parse_group_line("a.b\x7f"));
  EXPECT_FALSE(parse_group_line(""));
}

}  // namespace
