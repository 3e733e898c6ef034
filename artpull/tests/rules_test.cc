// The rules file: what it may hold, which rules apply to a group, and what
// they make of an article's overview.
#include "artpull/rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "artpull/overview.h"

using namespace artpull;
using namespace artpull::rules;

namespace {

// Gives the rules of a text that has to parse. When it does not, the parser's message goes into
// the test report and the caller gets an empty list instead of a dereferenced empty result. EXPECT
// is used because gtest's ASSERT macros return without a value and so need a void function.
std::vector<Rule> parsed(const std::string& text) {
  std::string error;
  auto r = parse(text, error);
  EXPECT_TRUE(r) << error;
  return r ? std::move(*r) : std::vector<Rule>{};
}

TEST(RulesFile, EveryKindCommentsBlankLinesAndLineEnds) {
  const std::vector<Rule> r = parsed(
      "# caps and filters\r\n"
      "\n"
      "   \t\n"
      "comp.* max 200\r\n"
      "  *  KILL subject   /buy (now|cheap)/  \n"
      "* keep From: /a/b/c\n"
      "alt.* bytes 20000\n"
      "alt.* lines 500\n"
      "alt.* older 30\n"
      "alt.* crossposts 3");
  // Ten lines less three without a rule. This has to stop the test on failure, since the checks
  // below index up to r[6].
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].line, 4u);
  EXPECT_EQ(r[0].kind, Kind::kMax);
  EXPECT_EQ(r[0].limit, 200u);
  EXPECT_EQ(r[1].kind, Kind::kKill);
  EXPECT_EQ(r[1].field, Field::kSubject);
  // The kept text loses the blanks at both ends of the line, while those inside it and the
  // spelling KILL stay as written. The kind itself is read in either letter case.
  EXPECT_EQ(r[1].text, "*  KILL subject   /buy (now|cheap)/");
  EXPECT_TRUE(r[1].regex->found_in("BUY NOW"));
  // The expression runs to the last slash; /c lets the case count.
  EXPECT_EQ(r[2].field, Field::kFrom);
  EXPECT_TRUE(r[2].regex->found_in("a/b"));
  EXPECT_FALSE(r[2].regex->found_in("A/B"));
  EXPECT_EQ(r[6].kind, Kind::kCrossposts);
  EXPECT_EQ(r[6].line, 10u);
}

// `error` is the start of the expected message, not the whole of it. A row can thus end before a
// part that depends on the regex library, as BadExpression does after "is wrong: ".
struct BadCase {
  const char* name;
  const char* text;
  const char* error;
};

// One row per error: nothing of such a file counts, and the message names
// the line.
TEST(RulesFile, AFileThatIsNoRulesFileNamesItsLine) {
  const BadCase cases[] = {
      {"PatternAlone", "# ok\ncomp.lang.c\n",
       "line 2: a group pattern without a rule after it (max, kill, keep, bytes, lines, older or "
       "crossposts)"},
      {"UnknownKind", "* drop Subject /x/",
       "line 1: \"drop\" is no rule (max, kill, keep, bytes, lines, older or crossposts)"},
      {"MaxWithoutNumber", "* max", "line 1: max needs one whole number: max N"},
      {"MaxNotANumber", "* max -5", "line 1: max needs one whole number: max N"},
      {"MaxTwoNumbers", "* max 5 6", "line 1: max needs one whole number: max N"},
      {"BytesTooBig", "* bytes 99999999999999999999999",
       "line 1: bytes needs one whole number: bytes N"},
      {"OlderTooFarBack", "* older 1000001", "line 1: older takes at most 1000000 days"},
      {"KillWithoutExpression", "* kill Subject",
       "line 1: kill needs a field and an expression: "
       "kill FIELD /ERE/"},
      {"UnknownField", "\n\n* keep Organization /x/",
       "line 3: \"Organization\" is no overview field (Subject, From, Date, Message-ID, "
       "References, Bytes, Lines or Xref)"},
      {"NoSlashes", "* kill Subject spam",
       "line 1: the expression stands between slashes: kill FIELD /ERE/, or /ERE/c for one in "
       "which the letter case counts"},
      {"UnknownFlag", "* kill Subject /spam/i",
       "line 1: the expression stands between slashes: kill FIELD /ERE/, or /ERE/c for one in "
       "which the letter case counts"},
      {"EmptyExpression", "* kill Subject //", "line 1: an empty expression matches every article"},
      {"BadExpression", "* kill Subject /(spam/", "line 1: the expression /(spam/ is wrong: "},
      {"EmptyPatternPart", "comp.*,,alt.* max 1",
       "line 1: the group pattern \"comp.*,,alt.*\" has an empty part"},
      {"BracketInPattern", "comp.[ab] max 1",
       "line 1: the group pattern \"comp.[ab]\" holds a character a wildmat here does not take"},
      {"BangInsideAPart", "comp.!lang max 1",
       "line 1: the group pattern \"comp.!lang\" holds a character"},
  };
  for (const BadCase& c : cases) {
    std::string error;
    // A fresh `error` for each row keeps one row's message from passing for the next one's. EXPECT
    // lets the remaining rows run after a failure, and the row's name tells which one it was.
    EXPECT_FALSE(parse(c.text, error)) << c.name;
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
  }
}

// A pattern has to cover the whole group name, letter case counts, and `*` may stand for nothing,
// so "comp*" takes "comp" but "comp.*" does not. Among comma-separated parts the last one that
// matches decides: for comp.lang.c, "comp.*,!comp.lang.*,comp.lang.c" goes yes, no, yes.
TEST(Wildmat, AsServersTakeThem) {
  struct Case {
    const char* pattern;
    const char* group;
    bool matches;
  };
  const Case cases[] = {
      {"*", "comp.lang.c", true},
      {"comp.lang.c", "comp.lang.c", true},
      {"comp.lang.c", "comp.lang.c++", false},
      {"comp.*", "comp.lang.c", true},
      {"comp.*", "comp", false},
      {"comp*", "comp", true},
      {"*.answers", "news.answers", true},
      {"comp.lang.?", "comp.lang.c", true},
      {"comp.lang.?", "comp.lang.cc", false},
      {"comp.*,!comp.lang.*", "comp.os.linux", true},
      {"comp.*,!comp.lang.*", "comp.lang.c", false},
      {"comp.*,!comp.lang.*,comp.lang.c", "comp.lang.c", true},
      {"!comp.*", "comp.lang.c", false},
      {"!comp.*", "alt.test", false},  // nothing matched, so no match
      {"alt.*,comp.*", "comp.x", true},
      {"Comp.*", "comp.x", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildmat(c.pattern, c.group), c.matches) << c.pattern << " " << c.group;
}

// Each kind of limit is settled by the first line whose pattern takes the group, so narrow
// patterns have to stand above wide ones. Kills and keeps are gathered from all matching lines, in
// file order.
TEST(ForGroup, FirstLineWinsPerLimitAndEveryKillAndKeepCounts) {
  const std::vector<Rule> r = parsed(
      "comp.lang.*,!comp.lang.c max 10\n"
      "comp.* max 50\n"
      "* max 900\n"
      "comp.* kill Subject /a/\n"
      "alt.* kill Subject /b/\n"
      "* kill From /c/\n"
      "comp.lang.c keep From /d/\n"
      "comp.* bytes 100\n"
      "* bytes 5\n");
  const ForGroup c = for_group(r, "comp.lang.c");
  ASSERT_NE(c.max, nullptr);
  EXPECT_EQ(c.max->limit, 50u);
  EXPECT_EQ(c.bytes->limit, 100u);
  ASSERT_EQ(c.kills.size(), 2u);
  EXPECT_EQ(c.kills[0]->line, 4u);
  EXPECT_EQ(c.kills[1]->line, 6u);
  EXPECT_EQ(c.keeps.size(), 1u);
  EXPECT_EQ(for_group(r, "comp.lang.perl").max->limit, 10u);
  const ForGroup alt = for_group(r, "alt.x");
  EXPECT_EQ(alt.max->limit, 900u);
  EXPECT_EQ(alt.bytes->limit, 5u);
  EXPECT_EQ(alt.keeps.size(), 0u);
  const ForGroup none = for_group(parsed("comp.* max 1\n"), "alt.x");
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(for_group(parsed("* max 1\n"), "x").any());
  // A cap alone makes any() true but filters() false: it limits how many articles are taken and
  // judges none by its fields.
  EXPECT_FALSE(for_group(parsed("* max 1\n"), "x").filters());
}

// Builds an article that knows just the fields given. The others stay as a new Article has them,
// so a test case also shows that rules on absent fields do not fire. `newsgroups` is separate
// because it is not one of the overview fields.
Article article(std::initializer_list<std::pair<Field, const char*>> fields,
                const char* newsgroups = nullptr) {
  Article a;
  a.number = 7;
  for (auto& [f, v] : fields) a.fields[static_cast<std::size_t>(f)] = v;
  if (newsgroups) a.newsgroups = newsgroups;
  return a;
}

// 2026-03-03 10:00:00 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1772532000));

// A matching keep rule saves an article from kills and limits alike, wherever it stands in the
// file. Otherwise the earliest line that matches is the one returned, as it is the one reported.
TEST(Killer, EachKindKeepOverKillAndWhatIsUnknownKillsNothing) {
  // The numbers at the right are the line numbers that `killed_by` refers to. Lines count from 1,
  // which leaves 0 free to mean that no rule killed the article.
  const std::vector<Rule> r = parsed(
      "* kill Subject /viagra|casino/\n"      // 1
      "* kill From /@spam\\.invalid>?$/\n"    // 2
      "* keep Subject /^Re: casino night/\n"  // 3
      "* bytes 10000\n"                       // 4
      "* lines 200\n"                         // 5
      "* older 30\n"                          // 6
      "* crossposts 2\n");                    // 7
  const ForGroup g = for_group(r, "misc.test");
  struct Case {
    const char* name;
    Article a;
    std::size_t killed_by;  // 0: wanted
  };
  // Limits are the largest value still allowed: 10000 bytes pass and 10001 do not. Thirty days
  // before kNow is 1 February 10:00 UTC, so 30 January is too old, while 2 February 11:00 +0100 is
  // 29 days back. In Xref the first word is the server's name and is not counted, so "news.example
  // a:1 b:2 c:3" makes three groups, over the limit of 2. Without an Xref the Newsgroups list is
  // counted instead.
  const Case cases[] = {
      {"Wanted", article({{Field::kSubject, "hello"}, {Field::kBytes, "900"}}), 0},
      {"SubjectAnyCase", article({{Field::kSubject, "Cheap CASINO"}}), 1},
      {"From", article({{Field::kFrom, "X <x@spam.invalid>"}}), 2},
      {"KeepWinsOverKill", article({{Field::kSubject, "Re: Casino night"}}), 0},
      {"KeepWinsOverLimits",
       article({{Field::kSubject, "Re: casino night"}, {Field::kBytes, "99999"}}), 0},
      {"Bytes", article({{Field::kBytes, "10001"}}), 4},
      {"BytesAtTheLimit", article({{Field::kBytes, "10000"}}), 0},
      {"Lines", article({{Field::kLines, "201"}}), 5},
      {"Older", article({{Field::kDate, "Fri, 30 Jan 2026 09:59:59 +0000"}}), 6},
      {"NotOlder", article({{Field::kDate, "Mon, 2 Feb 2026 11:00:00 +0100"}}), 0},
      {"CrosspostsByXref", article({{Field::kXref, "news.example a:1 b:2 c:3"}}), 7},
      {"TwoGroupsByXref", article({{Field::kXref, "news.example a:1 b:2"}}), 0},
      {"CrosspostsByNewsgroups", article({}, "a, b,c"), 7},
      {"FirstRuleInTheFileNamed",
       article({{Field::kSubject, "casino"}, {Field::kBytes, "1e9"}, {Field::kLines, "900"}}), 1},
      {"UnknownDateBytesLines",
       article({{Field::kDate, "yesterday"}, {Field::kBytes, "many"}, {Field::kLines, ""}}), 0},
  };
  for (const Case& c : cases) {
    // The time is passed in, so the ages in the table do not change with the day the test runs.
    const Rule* by = killer(g, c.a, kNow);
    EXPECT_EQ(by ? by->line : 0u, c.killed_by) << c.name;
  }
}

// The weekday, the seconds and a trailing comment may be missing, and a two-digit year 26 is read
// as 2026. Failure is an empty optional and not 0, because 0 is the valid result for the start of
// 1970.
TEST(Dates, Rfc5322WithAndWithoutTheOptionalParts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The zone is taken off to get UTC: 11:00 +0100 and 05:00 EST both come to 10:00, hence the same
  // 1772532000 seconds.
  const Case cases[] = {
      {"Tue, 3 Mar 2026 10:00:00 +0000", 1772532000},
      {"3 Mar 2026 10:00:00 GMT", 1772532000},
      {"Tue, 03 Mar 2026 11:00 +0100", 1772532000},
      {"Tue, 3 Mar 2026 05:00:00 EST", 1772532000},
      {"Tue, 3 Mar 26 10:00:00 +0000 (UTC)", 1772532000},
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Sat, 29 Feb 2020 23:59:59 -0000", 1583020799},
      {"Tue, 3 Nomonth 2026 10:00:00 +0000", std::nullopt},
      {"", std::nullopt},
      {"Tue, 3 Mar", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(date_seconds(c.text), c.seconds) << c.text;
}

// An overview line gives its fields by position, a head gives them by name. Both have to end up
// equal, so that the rules judge an article alike whichever way it was read.
TEST(Overview, LinesAndHeadsGiveTheSameFields) {
  // Xref, unlike the fields before it, carries its own name in the line. That name has to be
  // removed for the value to equal the one from the head.
  auto o = overview_line(
      "42\tRe: test\tA <a@x>\tTue, 3 Mar 2026 10:00:00 +0000\t<m@x>\t<r@x>\t1234\t20\t"
      "Xref: news.example misc.test:42 alt.test:7");
  ASSERT_TRUE(o);
  // The number is passed in, as the head does not state it. The Subject is folded over two lines
  // and has to be joined to "Re: test", and Path, which is no overview field, must not disturb the
  // others.
  const Article h = article_of_head(42,
                                    "Path: x!y\r\nSubject: Re:\r\n test\r\nFrom: A <a@x>\r\n"
                                    "Date: Tue, 3 Mar 2026 10:00:00 +0000\r\nMessage-ID: <m@x>\r\n"
                                    "References: <r@x>\r\nBytes: 1234\r\nLines: 20\r\n"
                                    "Newsgroups: misc.test,alt.test\r\n"
                                    "Xref: news.example misc.test:42 alt.test:7\r\n");
  EXPECT_EQ(o->number, 42u);
  for (std::size_t i = 0; i < kFields; ++i) EXPECT_EQ(o->fields[i], h.fields[i]) << i;
  EXPECT_EQ(h.newsgroups, "misc.test,alt.test");
  // The overview line has no Newsgroups, so the two groups are counted from its Xref.
  EXPECT_EQ(groups_posted_to(*o), 2u);
  // A line that does not start with an article number is refused whole, as is an empty one.
  EXPECT_FALSE(overview_line("x\tno number"));
  EXPECT_FALSE(overview_line(""));
  // A line that ends early is still accepted: the fields it reaches are set and the later ones
  // stay unset, which the rules treat as unknown.
  auto short_line = overview_line("9\tonly a subject");
  ASSERT_TRUE(short_line);
  EXPECT_EQ((*short_line)[Field::kSubject], "only a subject");
  EXPECT_FALSE((*short_line)[Field::kBytes]);
}

}  // namespace
