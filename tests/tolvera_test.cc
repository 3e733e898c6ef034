// The fixed driver through its binary: batch format, which files are
// articles, line rules, server name, group loop end, failures, command
// length, redirected keys, counter and the command interpreter.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/tolvera_fixture.h"

namespace {

using tv::is_report;
using tv::Tolvera;
using Args = std::vector<std::string>;

// ---- batch format ------------------------------------------------------------

class BatchSize : public Tolvera, public ::testing::WithParamInterface<std::uint64_t> {};

// An old entry stands in front so that the test shows appending, not just writing. The plan
// returns no changed line, hence the group list must come out as it went in, with both work files
// gone after a complete run.
TEST_P(BatchSize, EntryHoldsTheArticleExactlyAndTheFileGoes) {
  const std::uint64_t size = GetParam();
  put("groups.id", "g1 alt.test\r\n");
  put("news.dmp", th::batch_entry("old"));
  plan({th::Call().gen("art", size)});
  auto r = run({"srv"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  std::string body = fake::pattern_bytes("art", size);
  // An empty article holds nothing to import: it goes without an entry.
  EXPECT_EQ(get("news.dmp"), th::batch_entry("old") + (size ? th::batch_entry(body) : ""));
  EXPECT_FALSE(has("art"));
  // The counter starts at 0 and is printed for the empty article too, although that one adds no
  // entry.
  EXPECT_EQ(r.out, " 0    ");
  EXPECT_EQ(get("groups.id"), "g1 alt.test\r\n");
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_FALSE(has("group.id"));
}

// The sizes lie at and around 8192 and its double, where an error in copying by blocks would lose
// or repeat bytes. The last one is 3,145,735 bytes, many blocks with an odd remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, BatchSize,
                         ::testing::Values(0, 1, 8191, 8192, 8193, 16384, 3 * 1048576 + 7));

// The batch file is opened after a fetch whether or not there is anything to append, so a run
// without articles leaves an empty one. The counter prints nothing then.
TEST_F(Tolvera, BatchFileIsCreatedWhenMissingEvenWithoutArticles) {
  put("groups.id", "g1 a\r\ng2 b\r\n");
  auto r = run({"srv"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("news.dmp"), "");
  EXPECT_EQ(r.out, "");
}

TEST_F(Tolvera, OnlyPlainFilesWithoutADotAreArticles) {
  put("groups.id", "g1 a\r\n");
  put("news.dmp", th::batch_entry("X"));
  // A second name for the batch file itself: a plain file without a dot, yet no article. Taking it
  // would append the batch file to itself and then delete that name.
  ASSERT_EQ(::link(dir.w("news.dmp").c_str(), dir.w("hardnews").c_str()), 0);
  const std::vector<std::string> articles = {"plain", "ro", "x", std::string(40, 'n'),
                                             "with blank"};
  // Each body is generated from the file's name, so the entries can be told apart. The read-only
  // one must go as well, since deleting a file needs write permission on the directory, not on the
  // file.
  for (const auto& a : articles) put(a, fake::pattern_bytes(a, 300), a == "ro" ? 0444 : 0644);
  put("a.b", "dot");
  put(".hidden", "hidden");
  put("trail.", "trailing dot");
  put("target.txt", "target");
  ASSERT_EQ(::mkdir(dir.w("subdir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target.txt", dir.w("lnk").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.w("dang").c_str()), 0);
  // Opening a FIFO to read waits for a writer, so a driver that tried it as an article would hang
  // until the time limit.
  ASSERT_EQ(::mkfifo(dir.w("fifo").c_str(), 0644), 0);
  auto before = names();

  auto r = run({"srv"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto b = th::parse_batch(*get("news.dmp"));
  ASSERT_TRUE(b.clean);
  ASSERT_EQ(b.entries.size(), 1 + articles.size());
  EXPECT_EQ(b.entries[0].body, "X");
  // Compared as multisets because the order in which a directory lists its files is not fixed.
  std::multiset<std::string> bodies, expected;
  for (std::size_t i = 1; i < b.entries.size(); ++i) bodies.insert(b.entries[i].body);
  for (const auto& a : articles) expected.insert(fake::pattern_bytes(a, 300));
  EXPECT_EQ(bodies, expected);

  // The expected directory is what was there before the run, less the articles, plus the fetcher's
  // log. So a file that was wrongly deleted shows here, and so does a work file left behind.
  std::vector<std::string> left;
  for (const auto& n : before) {
    if (std::find(articles.begin(), articles.end(), n) == articles.end()) left.push_back(n);
  }
  left.push_back("fetch.log");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names(), left);
  EXPECT_EQ(get("lnk"), "target");
  EXPECT_EQ(get("target.txt"), "target");
}

// ---- lines -----------------------------------------------------------------------

struct LineCase {
  const char* what;
  std::string list;
  // The first part is the exchange file as the fetcher found it, the second its argument list. The
  // server is "SRV" throughout, because the test passes "srv" and the driver upper-cases a name
  // from the command line.
  std::vector<std::pair<std::string, Args>> calls;  // exchange as seen, arguments
  std::string new_list;
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.what;
}

class Lines : public Tolvera, public ::testing::WithParamInterface<LineCase> {};

// Without a plan the fetcher leaves the exchange file alone, so the new list shows each line after
// two readings: once from groups.id and once from the exchange file.
TEST_P(Lines, GroupListIsReadByTheDriversLineRules) {
  const auto& c = GetParam();
  put("groups.id", c.list);
  auto r = run({"srv"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "");
  auto got = calls();
  ASSERT_EQ(got.size(), c.calls.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].exchange, c.calls[i].first) << "call " << i + 1;
    EXPECT_EQ(got[i].args, c.calls[i].second) << "call " << i + 1;
  }
  EXPECT_EQ(get("groups.id"), c.new_list);
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_FALSE(has("group.id"));
}

// CR, with or without LF, ends a line, while LF alone does not. The last word starts after the
// last blank, but no earlier than the second character: "abc" gives "bc" and "x" gives nothing.
// Literals after \x1a are split because the escape would take the following "c" as a digit.
// Strings with a NUL carry their length, 8 here, or they would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rules, Lines,
    ::testing::Values(
        LineCase{"crlf",
                 "a b\r\nc d\r\n",
                 {{"a b\r\n", {"SRV", "b"}}, {"c d\r\n", {"SRV", "d"}}},
                 "a b\r\nc d\r\n"},
        LineCase{"cr",
                 "a b\rc d\r",
                 {{"a b\r\n", {"SRV", "b"}}, {"c d\r\n", {"SRV", "d"}}},
                 "a b\r\nc d\r\n"},
        // Read back from the exchange file, the CR after the line's own LF is
        // an ordinary byte, so the line takes its hand-over line end with it.
        LineCase{
            "lf_alone", "a b\nc d\n", {{"a b\nc d\n\r\n", {"SRV", "d\n"}}}, "a b\nc d\n\r\n\r\n"},
        LineCase{
            "lf_then_cr", "a b\n\rc d\r\n", {{"a b\n\rc d\r\n", {"SRV", "d"}}}, "a b\n\rc d\r\n"},
        LineCase{"ctrlz_between",
                 "a b\r\n\x1a"
                 "c d\r\n",
                 {{"a b\r\n", {"SRV", "b"}}},
                 "a b\r\n"},
        LineCase{"ctrlz_inside",
                 "a b\x1a"
                 "c d\r\n",
                 {{"a b\r\n", {"SRV", "b"}}},
                 "a b\r\n"},
        LineCase{"nul_dropped",
                 std::string("a\0 b\0c\r\n", 8),
                 {{"a bc\r\n", {"SRV", "bc"}}},
                 "a bc\r\n"},
        LineCase{"eof_inside",
                 "a b\r\nc d",
                 {{"a b\r\n", {"SRV", "b"}}, {"c d\r\n", {"SRV", "d"}}},
                 "a b\r\nc d\r\n"},
        LineCase{"blanks_only", "   \r\n", {{"   \r\n", {"SRV"}}}, "   \r\n"},
        LineCase{"no_blank", "abc\r\n", {{"abc\r\n", {"SRV", "bc"}}}, "abc\r\n"},
        LineCase{"first_blank_only", " abc\r\n", {{" abc\r\n", {"SRV", "abc"}}}, " abc\r\n"},
        LineCase{"one_char", "x\r\n", {{"x\r\n", {"SRV"}}}, "x\r\n"},
        LineCase{"trailing_blank", "a b \r\n", {{"a b \r\n", {"SRV"}}}, "a b \r\n"},
        // A tab does not end the last word, but the command's words split at it.
        LineCase{"tab_in_last_word",
                 "a\tb c\td\r\n",
                 {{"a\tb c\td\r\n", {"SRV", "c", "d"}}},
                 "a\tb c\td\r\n"},
        LineCase{"tab_is_no_blank", "a\tb\r\n", {{"a\tb\r\n", {"SRV", "b"}}}, "a\tb\r\n"}),
    [](const auto& info) { return info.param.what; });

struct ReadBackCase {
  const char* what;
  std::string left;  // what the fetcher leaves in the exchange file
  std::string new_list;
};
void PrintTo(const ReadBackCase& c, std::ostream* os) {
  *os << c.what;
}

// Only the fetcher's side varies here: each case sets what the first call leaves in the exchange
// file, and the second group shows that the run goes on.
class ReadBack : public Tolvera, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBack, FirstLineTheFetcherLeavesReplacesTheGroupLine) {
  put("groups.id", "g1 a\r\ng2 b\r\n");
  plan({th::Call().ex(GetParam().left)});
  auto r = run({"srv"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // One line is taken from the exchange file and the rest is dropped. It gets a CR LF of its own,
  // so "g1 a 5" without a line end becomes "g1 a 5\r\n".
  EXPECT_EQ(get("groups.id"), GetParam().new_list + "g2 b\r\n");
  // Even the empty line in the last case does not stop this run: the second group is still
  // fetched.
  EXPECT_EQ(calls().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadBack,
    ::testing::Values(ReadBackCase{"two_lines", "g1 a 5\r\nmore\r\n", "g1 a 5\r\n"},
                      ReadBackCase{"no_line_end", "g1 a 5", "g1 a 5\r\n"},
                      ReadBackCase{"lf_inside", "g1\na 5\n", "g1\na 5\n\r\n"},
                      ReadBackCase{"cr_alone", "g1 a 5\rmore", "g1 a 5\r\n"},
                      ReadBackCase{"nul_dropped", std::string("g1 \0a\r\n", 7), "g1 a\r\n"},
                      ReadBackCase{"empty_line", "\r\n", "\r\n"}),
    [](const auto& info) { return info.param.what; });

// ---- server name -------------------------------------------------------------------

struct ServerCase {
  const char* what;
  Args args;
  std::string list;
  Args fetched;  // the fetcher's arguments for the group "g1 alt.test"
};
void PrintTo(const ServerCase& c, std::ostream* os) {
  *os << c.what;
}

class Server : public Tolvera, public ::testing::WithParamInterface<ServerCase> {};

// With a name on the command line, the first line of the list is a group. Without one it names the
// server, is not fetched, and is copied to the new list as it stands.
TEST_P(Server, NameComesFromTheTailOrTheFirstLine) {
  const auto& c = GetParam();
  put("groups.id", c.list);
  auto r = run(c.args);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, c.fetched);
  EXPECT_EQ(got[0].exchange, "g1 alt.test\r\n");
  EXPECT_EQ(get("groups.id"), c.list);
}

// The arguments are joined with blanks and leading blanks are skipped, so {"  lead", "x"} becomes
// "LEAD X", which the fetcher gets as two words. Upper-casing touches ASCII letters alone: the two
// bytes of "ä" stay. A name from the list keeps its case, and a command line of nothing but blanks
// counts as none.
INSTANTIATE_TEST_SUITE_P(
    Tail, Server,
    ::testing::Values(
        ServerCase{"upper_cased",
                   {"news.example.com"},
                   "g1 alt.test\r\n",
                   {"NEWS.EXAMPLE.COM", "alt.test"}},
        ServerCase{"blanks_kept", {"a  b "}, "g1 alt.test\r\n", {"A", "B", "alt.test"}},
        ServerCase{"leading_blanks_skipped",
                   {"  lead", "x"},
                   "g1 alt.test\r\n",
                   {"LEAD", "X", "alt.test"}},
        ServerCase{
            "only_ascii_letters", {"\xc3\xa4z-1"}, "g1 alt.test\r\n", {"\xc3\xa4Z-1", "alt.test"}},
        ServerCase{"first_line_from_list",
                   {},
                   "Srv.Example\r\ng1 alt.test\r\n",
                   {"Srv.Example", "alt.test"}},
        ServerCase{"blank_tail_means_list",
                   {"", " "},
                   "my server\r\ng1 alt.test\r\n",
                   {"my", "server", "alt.test"}},
        ServerCase{"tail_makes_first_line_a_group", {"s"}, "g1 alt.test\r\n", {"S", "alt.test"}}),
    [](const auto& info) { return info.param.what; });

// ---- the empty group line ----------------------------------------------------------

struct EmptyLineCase {
  const char* what;
  Args args;
  std::string list;
  std::size_t fetched;
  std::string new_list;
};
void PrintTo(const EmptyLineCase& c, std::ostream* os) {
  *os << c.what;
}

class EmptyLine : public Tolvera, public ::testing::WithParamInterface<EmptyLineCase> {};

// An empty line ends fetching but not the run: the status is 0, the list is still replaced, and
// the lines behind it are copied without a fetcher call.
TEST_P(EmptyLine, EndsTheGroupsAndTheRestPassesUnchanged) {
  const auto& c = GetParam();
  put("groups.id", c.list);
  auto r = run(c.args);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(calls().size(), c.fetched);
  EXPECT_EQ(get("groups.id"), c.new_list);
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_FALSE(has("group.id"));
}

// In "cr_cr" the first CR ends the line "a", and the CR LF after it is an empty line, so one group
// is fetched and "b c" is only copied. In "rest_by_line_rules" the copied part is still read line
// by line: "x\ny" stays one line, "z" gets a CR LF, and what follows Ctrl-Z is dropped.
INSTANTIATE_TEST_SUITE_P(
    Loop, EmptyLine,
    ::testing::Values(
        EmptyLineCase{
            "middle", {"s"}, "g1 a\r\n\r\ng2 b\r\ng3 c\r\n", 1, "g1 a\r\n\r\ng2 b\r\ng3 c\r\n"},
        EmptyLineCase{"first_with_tail", {"s"}, "\r\ng1 a\r\n", 0, "\r\ng1 a\r\n"},
        EmptyLineCase{
            "first_after_server_line", {}, "srv\r\n\r\ng1 a\r\n", 0, "srv\r\n\r\ng1 a\r\n"},
        EmptyLineCase{"last", {"s"}, "g1 a\r\n\r\n", 1, "g1 a\r\n\r\n"},
        EmptyLineCase{"rest_by_line_rules",
                      {"s"},
                      "g1 a\r\n\r\nx\ny\rz\x1aignored",
                      1,
                      "g1 a\r\n\r\nx\ny\r\nz\r\n"},
        EmptyLineCase{"cr_cr", {"s"}, "a\r\r\nb c\r\n", 1, "a\r\n\r\nb c\r\n"}),
    [](const auto& info) { return info.param.what; });

// The empty line the fetcher returns is stored like any other, but it takes effect only when the
// next run reads it. The fetch log covers both runs, so two calls in total mean two in the first
// and none in the second.
TEST_F(Tolvera, ReturnedEmptyLineEndsTheNextRunThere) {
  put("groups.id", "g1 a\r\ng2 b\r\n");
  plan({th::Call().ex("\r\n")});
  ASSERT_TRUE(run({"s"}).exited_with(0));
  EXPECT_EQ(get("groups.id"), "\r\ng2 b\r\n");
  ASSERT_TRUE(run({"s"}).exited_with(0));
  EXPECT_EQ(calls().size(), 2u);  // the second run fetched nothing
  EXPECT_EQ(get("groups.id"), "\r\ng2 b\r\n");
}

// ---- failures ------------------------------------------------------------------------

struct FailureCase {
  const char* what;
  Args args;
  // An empty string is a list that exists and holds nothing, which fails in another way than no
  // list at all.
  std::optional<std::string> list;  // groups.id; missing when empty
  std::vector<th::Call> plan;
  std::string message;
  std::size_t fetched;
  // A name mapped to std::nullopt must not exist after the run. This is how the rows tell a work
  // file never made from one left empty.
  std::map<std::string, std::optional<std::string>> after;  // files and what they hold
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.what;
}

class Failure : public Tolvera, public ::testing::WithParamInterface<FailureCase> {};

// Both planted files show how far a run came. "old" must not be batched, since these failures come
// before batching, and the left-over groups.tmp must be gone or overwritten as the row says.
TEST_P(Failure, IsReportedAndTouchesNothingElse) {
  const auto& c = GetParam();
  if (c.list) put("groups.id", *c.list);
  if (!c.plan.empty()) plan(c.plan);
  put("old", "article from before");
  put("groups.tmp", "left over");
  auto r = run(c.args);
  ASSERT_TRUE(r.exited_with(tv::number_of(c.message))) << r.describe();
  EXPECT_TRUE(is_report(r.out, c.message)) << r.describe();
  EXPECT_EQ(r.out.find(tv::kPrompt), std::string::npos);
  EXPECT_EQ(calls().size(), c.fetched);
  EXPECT_EQ(get("groups.id"), c.list);
  EXPECT_EQ(get("old"), "article from before");
  for (const auto& [name, bytes] : c.after) EXPECT_EQ(get(name), bytes) << name;
}

// The command handed to the shell, "artpull.exe 'S' '" + word + "'", fills
// exactly one argument of the system (131,072 bytes with its NUL).
const std::string kLongestWord(131053, 'w');

// The rows follow the order of the work. The old groups.tmp is deleted before the list is opened,
// and the exchange file is created before the first group line is read, hence its empty state in
// "only_server_line". The returned line is read before batching, so "new" stays a file.
// "command_too_long" adds one byte to a command that already fills 17 + 131,053 + 1 bytes and its
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, Failure,
    ::testing::Values(
        FailureCase{
            "list_missing",
            {"s"},
            std::nullopt,
            {},
            "Datei nicht gefunden",
            0,
            {{"groups.tmp", std::nullopt}, {"group.id", std::nullopt}, {"news.dmp", std::nullopt}}},
        FailureCase{
            "list_empty_no_tail",
            {},
            "",
            {},
            "Eingabe nach Dateiende",
            0,
            {{"groups.tmp", std::nullopt}, {"group.id", std::nullopt}, {"news.dmp", std::nullopt}}},
        FailureCase{"only_server_line",
                    {},
                    "srv\r\n",
                    {},
                    "Eingabe nach Dateiende",
                    0,
                    {{"groups.tmp", "srv\r\n"}, {"group.id", ""}, {"news.dmp", std::nullopt}}},
        FailureCase{"list_empty_with_tail",
                    {"s"},
                    "",
                    {},
                    "Eingabe nach Dateiende",
                    0,
                    {{"groups.tmp", std::nullopt}, {"group.id", ""}, {"news.dmp", std::nullopt}}},
        FailureCase{"exchange_removed",
                    {"s"},
                    "g1 a\r\ng2 b\r\n",
                    {th::Call().rmex().gen("new", 5)},
                    "Datei nicht gefunden",
                    1,
                    {{"news.dmp", std::nullopt}, {"new", fake::pattern_bytes("new", 5)}}},
        FailureCase{"exchange_emptied",
                    {"s"},
                    "g1 a\r\ng2 b\r\n",
                    {th::Call().ex("")},
                    "Eingabe nach Dateiende",
                    1,
                    {{"news.dmp", std::nullopt}, {"group.id", ""}}},
        FailureCase{"command_too_long",
                    {"s"},
                    "g " + kLongestWord + "w\r\n",
                    {},
                    "Unzulässiger Funktionsaufruf",
                    0,
                    {{"group.id", "g " + kLongestWord + "w\r\n"}, {"news.dmp", std::nullopt}}}),
    [](const auto& info) { return info.param.what; });

// The other side of the limit that "command_too_long" crosses: one byte less, and the word must
// arrive uncut.
TEST_F(Tolvera, LongestCommandReachesTheFetcherWhole) {
  put("groups.id", "g " + kLongestWord + "\r\n");
  auto r = run({"s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (Args{"S", kLongestWord}));
}

// The left-over name is a link to a file outside the working directory. Opening it for writing
// would overwrite that file, so the link itself has to be removed first.
TEST_F(Tolvera, LeftOverNewListIsDeletedEvenAsALink) {
  put("groups.id", "g1 a\r\n");
  th::write_file(dir.a("victim"), "keep");
  ASSERT_EQ(::symlink(dir.a("victim").c_str(), dir.w("groups.tmp").c_str()), 0);
  auto r = run({"s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(th::read_file(dir.a("victim")), "keep");
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
  struct stat st;
  // lstat does not follow links, so this tells a new plain file from the old link moved to the
  // name of the list; reading through either could give the same text.
  ASSERT_EQ(::lstat(dir.w("groups.id").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- the command interpreter -----------------------------------------------------------

TEST_F(Tolvera, ComspecNamesTheInterpreter) {
  put("groups.id", "g1 alt.test\r\n");
  std::string wrapper = dir.a("wrap.sh");
  // The wrapper logs each argument in brackets and then hands all of them to the real shell. The
  // log thus shows where one argument ends, and the fetcher still runs.
  th::write_file(wrapper,
                 "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " +
                     dir.a("wrap.log") + "\necho >> " + dir.a("wrap.log") +
                     "\nexec /bin/sh \"$@\"\n",
                 0755);
  auto s = spec({"srv"});
  s.comspec = wrapper;
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // Two arguments exactly: "-c" and the whole command as one string, with server and group each in
  // single quotes.
  EXPECT_EQ(th::read_file(dir.a("wrap.log")), "[-c][artpull.exe 'SRV' 'alt.test']\n");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].args, (Args{"SRV", "alt.test"}));

  // An empty COMSPEC counts as none: the system shell runs the fetcher.
  s.comspec = "";
  ASSERT_TRUE(th::run(s).exited_with(0));
  EXPECT_EQ(calls().size(), 2u);
  // The log has not grown although the fetcher ran again, so the wrapper was not used.
  EXPECT_EQ(th::read_file(dir.a("wrap.log")), "[-c][artpull.exe 'SRV' 'alt.test']\n");
}

class BadComspec : public Tolvera, public ::testing::WithParamInterface<const char*> {};

// The file without execute permission lies in the test's own directory, whose path is known only
// at run time, so the parameter "notexec" stands for it. Even root cannot execute a file that has
// no execute bit.
TEST_P(BadComspec, InterpreterThatCannotStartIsAFailure) {
  put("groups.id", "g1 a\r\n");
  put("notexec.sh", "#!/bin/sh\n", 0644);
  auto s = spec({"s"});
  s.comspec = std::string(GetParam()) == "notexec" ? dir.w("notexec.sh") : GetParam();
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(tv::number_of("Unzulässiger Funktionsaufruf"))) << r.describe();
  EXPECT_TRUE(is_report(r.out, "Unzulässiger Funktionsaufruf")) << r.describe();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
  // The exchange file is written before the interpreter is started and stays after the failure,
  // while the list is as it was.
  EXPECT_EQ(get("group.id"), "g1 a\r\n");
}

// "sh" is not looked up along PATH: it names a file in the working directory.
INSTANTIATE_TEST_SUITE_P(Comspec, BadComspec,
                         ::testing::Values("/nonexistent/sh", "notexec", "/", "sh"));

// With a limit of one process, the driver itself uses up the allowance and its fork is refused.
// Root is exempt from that limit, so the run needs a user of its own, and the working directory is
// handed over so that this user can write there.
TEST_F(Tolvera, InterpreterStartWithoutProcessesLeftIsOutOfMemory) {
  if (!th::running_as_root()) GTEST_SKIP() << "needs root to run under a user of its own";
  // A user nobody else runs as, so its process count is exactly this run.
  uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
  put("groups.id", "g1 a\r\n");
  dir.hand_work_to(uid, 65534);
  auto s = spec({"s"});
  s.program = dir.runnable_copy(s.program);
  s.uid = uid;
  s.rlimits = {{RLIMIT_NPROC, 1}};
  // In a sanitizer build the leak check starts a task of its own at exit, which the same limit
  // would refuse.
  s.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(tv::number_of("Speicherkapazität reicht nicht aus"))) << r.describe();
  EXPECT_TRUE(is_report(r.out, "Speicherkapazität reicht nicht aus")) << r.describe();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
}

// A fetcher that cannot be found does not end the run. Each line is read back as it was handed
// over, both groups are gone through, and an article already there is batched. Status 1 tells this
// from a reported failure, which exits with the number of its message.
TEST_F(Tolvera, FetcherNotFoundLeavesLinesAndBatchesWhatIsThere) {
  put("groups.id", "g1 a\r\ng2 b\r\n");
  put("old", "left by an earlier run");
  auto s = spec({"s"});
  s.path_dir = dir.aux();  // no artpull.exe anywhere on PATH
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(1)) << r.describe();  // the run completed, its fetches failed
  EXPECT_NE(r.err, "");                           // the shell's own complaint
  EXPECT_EQ(r.out, " 0    ");
  EXPECT_EQ(get("groups.id"), "g1 a\r\ng2 b\r\n");
  EXPECT_EQ(get("news.dmp"), th::batch_entry("left by an earlier run"));
  EXPECT_FALSE(has("old"));
}

// The word holds both kinds of quotes, separators, substitutions and a pattern. It uses ${IFS}
// where a command would have a blank, since a real blank would start a new last word and cut off
// what stands before it.
TEST_F(Tolvera, ShellSyntaxInLineAndServerIsPassedLiterally) {
  const std::string word = "x;touch${IFS}p1;$(touch${IFS}p2)`touch${IFS}p3`>p4'q\"&|*";
  put("groups.id", "g1 " + word + "\r\n");
  put("a.one", "");  // something for an unquoted * to expand to
  auto r = run({"s;touch${IFS}p5"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (Args{"S;TOUCH${IFS}P5", word}));
  // The server name is upper-cased before it reaches the shell, so its file would be called "P5";
  // both spellings are checked.
  for (const char* p : {"p1", "p2", "p3", "p4", "P5", "p5"}) EXPECT_FALSE(has(p)) << p;
  EXPECT_EQ(names(), (std::vector<std::string>{"a.one", "fetch.log", "groups.id", "news.dmp"}));
}

// ---- keys from a redirected standard input ----------------------------------------------

struct KeysCase {
  // The expected state is spelled out per row because a stop leaves different things done,
  // depending on which check took the Esc.
  const char* what;
  th::StdinMode mode;
  std::string keys;
  int status;
  std::size_t fetched;
  std::size_t batched;  // entries in news.dmp
  std::string out;
  bool replaced;  // groups.id is the new list
};
void PrintTo(const KeysCase& c, std::ostream* os) {
  *os << c.what;
}

class Keys : public Tolvera, public ::testing::WithParamInterface<KeysCase> {};

// The checks come in a fixed order: one before the fetch, one after it, and one after each
// article. "kk\x1b" passes the first two and stops after the first article, which leaves one
// entry, one article file and the old list. Two articles therefore need four keys.
TEST_P(Keys, EachCheckTakesOneByte) {
  const auto& c = GetParam();
  put("groups.id", "g1 a\r\n");
  plan({th::Call().ex("g1 a 1\r\n").gen("art1", 10).gen("art2", 20)});
  auto s = spec({"s"});
  s.stdin_mode = c.mode;
  s.stdin_bytes = c.keys;
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(c.status)) << r.describe();
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(calls().size(), c.fetched);
  EXPECT_EQ(get("groups.id"), c.replaced ? "g1 a 1\r\n" : "g1 a\r\n");
  auto dmp = get("news.dmp");
  auto b = th::parse_batch(dmp.value_or(""));
  EXPECT_TRUE(b.clean);
  EXPECT_EQ(b.entries.size(), c.batched);
  // Each article is either a file or an entry, so the files left are two less the number batched.
  // Without a fetch there are none.
  EXPECT_EQ(has("art1") + has("art2"), c.fetched ? 2 - static_cast<int>(c.batched) : 0);
  if (!c.fetched) {
    // The line was already handed over when the first check stopped the run, so the exchange file
    // stays behind.
    EXPECT_EQ(get("group.id"), "g1 a\r\n");
  }
  // The batch file is opened only after the check that follows the fetch.
  if (c.batched == 0) {
    EXPECT_FALSE(dmp.has_value());
  }
  // The line the fetcher returned is kept only once that check has passed.
  if (c.fetched && c.batched == 0) {
    EXPECT_FALSE(has("groups.tmp"));
  }
}

// The end of input and a closed input stop the run just as Esc does. From redirected input a check
// takes a single byte, so the first byte of an arrow key already counts as Esc; no key sequence is
// recognised.
INSTANTIATE_TEST_SUITE_P(
    Stdin, Keys,
    ::testing::Values(
        KeysCase{"null_device", th::StdinMode::kDevNull, "", 255, 0, 0, "", false},
        KeysCase{"closed", th::StdinMode::kClosed, "", 255, 0, 0, "", false},
        KeysCase{"esc_first", th::StdinMode::kBytes, "\x1b", 255, 0, 0, "", false},
        KeysCase{"arrow_bytes_stop_too", th::StdinMode::kBytes, "\x1b[A", 255, 0, 0, "", false},
        KeysCase{"esc_after_fetch", th::StdinMode::kBytes, "k\x1b", 255, 1, 0, "", false},
        KeysCase{"esc_after_article", th::StdinMode::kBytes, "kk\x1b", 255, 1, 1, " 0    ", false},
        KeysCase{"end_after_article", th::StdinMode::kBytes, "kk", 255, 1, 1, " 0    ", false},
        KeysCase{"enough", th::StdinMode::kBytes, "kkkk", 0, 1, 2, " 0     1    ", true}),
    [](const auto& info) { return info.param.what; });

TEST_F(Tolvera, KeysLastExactlyForTheChecksOfACompleteRun) {
  // Two checks per group and none after an empty batching: two bytes suffice.
  put("groups.id", "g1 a\r\n");
  plan({th::Call().ex("g1 a 1\r\n")});
  auto s = spec({"s"});
  // A third check would meet the end of input and end the run with status 255, so status 0 shows
  // that there is none.
  s.stdin_bytes = "kk";
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("groups.id"), "g1 a 1\r\n");
}

// ---- counter -----------------------------------------------------------------------------

TEST_F(Tolvera, CounterRunsOnAcrossGroupsBetweenFetcherOutput) {
  // The empty a2 uses up number 1, the second group has no article and prints none, and b1 goes on
  // with 2. The driver and the fetcher share standard output, so this order also needs the counter
  // to be written out before the next fetcher starts.
  put("groups.id", "g1 a\r\ng2 b\r\ng3 c\r\n");
  plan({th::Call().out("<f1>").gen("a1", 10).gen("a2", 0), th::Call().out("<f2>"),
        th::Call().out("<f3>").gen("b1", 5)});
  auto r = run({"s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "<f1> 0     1    <f2><f3> 2    ");
}

// ---- the batch file as found ---------------------------------------------------------------

struct TailCase {
  const char* what;
  std::string found;
  std::string kept;
};
void PrintTo(const TailCase& c, std::ostream* os) {
  *os << c.what;
}

class TornTail : public Tolvera, public ::testing::WithParamInterface<TailCase> {};

// The new article is appended after whatever is kept, so a tail cut too short or too far moves the
// entry and fails the comparison. The run succeeds in all cases: a torn or foreign tail is no
// error.
TEST_P(TornTail, IsCutOnlyWhenTheFileChainsFromItsStart) {
  put("groups.id", "g1 a\r\n");
  put("news.dmp", GetParam().found);
  plan({th::Call().gen("new", 5)});
  auto r = run({"s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("news.dmp"), GetParam().kept + th::batch_entry(fake::pattern_bytes("new", 5)));
}

const std::string kOne = th::batch_entry("abc");

// A tail is cut when entries chain up to it from the first byte and it can be the start of another
// entry: "#! rnews 10" with 3 bytes behind it, a partial header, or a run of NULs. "XYZ" cannot,
// nor can a header with 21 digits, so both stay. In "not_from_start" the leading "hello" breaks
// the chain at once, and nothing is cut although the end looks torn.
INSTANTIATE_TEST_SUITE_P(
    Batch, TornTail,
    ::testing::Values(
        TailCase{"short_article", kOne + "#! rnews 10\nabc", kOne},
        TailCase{"header_prefix", kOne + "#! rne", kOne},
        TailCase{"header_without_lf", kOne + "#! rnews 12", kOne},
        TailCase{"nul_bytes", kOne + std::string(7, '\0'), kOne},
        TailCase{"first_entry_torn", "#! rnews 3\nab", ""}, TailCase{"only_prefix", "#! r", ""},
        TailCase{"empty", "", ""},
        TailCase{"whole_chain", kOne + th::batch_entry(""), kOne + th::batch_entry("")},
        TailCase{"foreign_after_chain", kOne + "XYZ", kOne + "XYZ"},
        TailCase{"ctrlz_after_chain", kOne + "\x1a", kOne + "\x1a"},
        TailCase{"eleven_digit_header", kOne + "#! rnews 12345678901\n", kOne},
        TailCase{"twenty_one_digits", kOne + "#! rnews 123456789012345678901\n",
                 kOne + "#! rnews 123456789012345678901\n"},
        TailCase{"not_from_start", "hello" + kOne + "#! rne", "hello" + kOne + "#! rne"}),
    [](const auto& info) { return info.param.what; });

// The entry goes to the file the link points to, and the lstat check shows that the link was not
// replaced by a plain file.
TEST_F(Tolvera, BatchFileBehindALinkIsAppendedAtItsTarget) {
  put("groups.id", "g1 a\r\n");
  th::write_file(dir.a("real.dmp"), kOne);
  ASSERT_EQ(::symlink(dir.a("real.dmp").c_str(), dir.w("news.dmp").c_str()), 0);
  plan({th::Call().gen("new", 5)});
  auto r = run({"s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(th::read_file(dir.a("real.dmp")),
            kOne + th::batch_entry(fake::pattern_bytes("new", 5)));
  struct stat st;
  ASSERT_EQ(::lstat(dir.w("news.dmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// No particular message is fixed here; the status only has to match the report that was printed.
// The article and the old list must survive, and the file the link points to must not come into
// being.
TEST_F(Tolvera, DanglingBatchLinkIsAFailureAndCreatesNothing) {
  put("groups.id", "g1 a\r\n");
  ASSERT_EQ(::symlink(dir.a("gone.dmp").c_str(), dir.w("news.dmp").c_str()), 0);
  plan({th::Call().gen("new", 5)});
  auto r = run({"s"});
  ASSERT_TRUE(r.exited_with(tv::report_number(r.out))) << r.describe();
  EXPECT_TRUE(tv::ends_with_report(r.out)) << r.describe();
  EXPECT_FALSE(th::exists(dir.a("gone.dmp")));
  EXPECT_EQ(get("new"), fake::pattern_bytes("new", 5));
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
}

// ---- permissions ---------------------------------------------------------------------------

// Runs as an ordinary user: nobody when the tests run as root.
th::RunSpec unprivileged(th::RunSpec s, th::TempDir& d) {
  // Root passes over permission bits, which would make the tests below meaningless. Root therefore
  // gives the working directory to nobody and runs a copy of the driver as that user; any other
  // user gets the spec back unchanged.
  if (th::running_as_root()) {
    d.hand_work_to(th::kNobody, 65534);
    s.program = d.runnable_copy(s.program);
    s.uid = th::kNobody;
  }
  return s;
}

TEST_F(Tolvera, ReadOnlyArticleAndWriteOnlyBatchAreStillBatched) {
  put("groups.id", "g1 a\r\n");
  put("ro", "read only", 0444);
  // Without read permission the driver cannot check how the batch file ends, yet it must still
  // append to it. The test makes the file readable again before it looks inside.
  put("news.dmp", kOne, 0222);
  auto r = th::run(unprivileged(spec({"s"}), dir));
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_FALSE(has("ro"));
  ::chmod(dir.w("news.dmp").c_str(), 0644);
  EXPECT_EQ(get("news.dmp"), kOne + th::batch_entry("read only"));
}

// The refusal comes when the batch file is opened, before the article is touched, so the article
// and the old list both stay for a later run.
TEST_F(Tolvera, ReadOnlyBatchFileReportsTheRefusedAccess) {
  put("groups.id", "g1 a\r\n");
  put("art", "article");
  put("news.dmp", kOne, 0444);
  auto r = th::run(unprivileged(spec({"s"}), dir));
  ASSERT_TRUE(r.exited_with(tv::number_of("Pfad-/Datei-Zugriffsfehler"))) << r.describe();
  EXPECT_TRUE(is_report(r.out, "Pfad-/Datei-Zugriffsfehler")) << r.describe();
  EXPECT_EQ(get("news.dmp"), kOne);
  EXPECT_EQ(get("art"), "article");
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
}

// unprivileged() does not fit here: it hands over the directory, and the owner of a sticky
// directory may delete any file in it. The directory stays root's, so nobody can delete its own
// work files but not the article.
TEST_F(Tolvera, ArticleThatCannotBeDeletedLeavesNoCopyUntilItCan) {
  if (!th::running_as_root()) GTEST_SKIP() << "needs root for a file owned by another user";
  // A sticky directory: the driver may create files but not delete root's.
  put("groups.id", "g1 a\r\n");
  put("art", "article");
  ASSERT_EQ(::chmod(dir.work().c_str(), 01777), 0);
  // The build tree may be out of nobody's reach: the fetcher becomes a copy.
  dir.open_programs_to_all();
  ::chmod(dir.aux().c_str(), 0755);
  auto s = spec({"s"});
  s.program = dir.runnable_copy(s.program);
  s.uid = th::kNobody;
  // The second round shows that failures do not add up. Each run appends the entry, is refused the
  // deletion and cuts the entry off again, so the batch file is empty both times.
  for (int run_no = 1; run_no <= 2; ++run_no) {
    auto r = th::run(s);
    ASSERT_TRUE(r.exited_with(tv::number_of("Pfad-/Datei-Zugriffsfehler"))) << r.describe();
    EXPECT_TRUE(is_report(r.out, "Pfad-/Datei-Zugriffsfehler")) << r.describe();
    EXPECT_EQ(get("news.dmp"), "") << "run " << run_no;
    EXPECT_EQ(get("art"), "article");
    EXPECT_EQ(get("groups.id"), "g1 a\r\n");
  }
  // Freed (the directory no longer sticky), it is appended once.
  ASSERT_EQ(::chmod(dir.work().c_str(), 0777), 0);
  auto r = th::run(s);
  // The third run finds the same article and an empty batch file, so a single entry here means
  // that nothing was left over from the two failed runs.
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("news.dmp"), th::batch_entry("article"));
  EXPECT_FALSE(has("art"));
}

}  // namespace
